/*
 * Answers a ws_result step by reading the current page's body text, cutting it to
 * kWsResultMaxChars and sending it as the message task_result_message builds; a missing page or a
 * std::exception gives a failed result and a log line.
 */
#include "rpa_engine/steps/result_steps.hpp"

#include "core/text.hpp"
#include "rpa_engine/engine/page_access.hpp"

#include <exception>

namespace zelvo::rpa_engine {

namespace {

constexpr std::chrono::milliseconds kReadTimeout{15000};

}  // namespace

Json task_result_message(const RemoteRunContext& remote, const std::string& status, const std::string& output) {
  Json m = Json::object();
  m["type"] = "task_result";
  m["task_name"] = remote.ws_task_name;
  m["status"] = status;
  m["output"] = output;
  m["_req_id"] = remote.ws_req_id;
  return m;
}

StepResult ws_result_step(StepContext& ctx) {
  const bool has_page = ctx.browser.page != nullptr;
  ctx.log(std::string("    📤 ws_result: page=") + (has_page ? "ok" : "none"));
  if (!has_page) {
    ctx.log("      ⚠️ 无活动页面可回传");
    return {};
  }
  try {
    // The UTF-8 is repaired before the cut, so that prefix and length count characters of
    // well-formed text. A body of 5000 characters is sent as its first 3000.
    const std::string body = text::make_valid_utf8(read_body_text(*ctx.browser.page, kReadTimeout));
    const std::string output = text::prefix(body, kWsResultMaxChars);
    ctx.log("    📤 sending " + std::to_string(text::length(output)) + " chars via WS");
    ctx.app.ws_send_result(task_result_message(ctx.remote, "ok", output));
    ctx.log("      📤 页面内容已回传服务端 (" + std::to_string(text::length(body)) + " 字符)");
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    ctx.log("      ❌ 回传失败: " + std::string(e.what()));
  }
  return {};
}

}  // namespace zelvo::rpa_engine
