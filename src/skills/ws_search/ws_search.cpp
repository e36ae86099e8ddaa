#include "skills/ws_search/ws_search.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "webapi/ai_client.hpp"
#include "net/http_client.hpp"

ZELVO_SKILL_UNIT(ws_search, unit) { unit.add<zelvo::skills::WsSearch>("WsSearch"); }

namespace zelvo::skills {

namespace {

constexpr std::size_t kMaxAnswerChars = 4000;
// The answer is cut to 4000 characters; anything beyond a few MiB is not read at all.
constexpr std::size_t kMaxBodyBytes = 4u << 20;
constexpr long kTimeoutSeconds = 35;

}  // namespace

std::string research_query(const Json& skill_data) {
  if (!skill_data.is_object()) return {};
  for (const char* key : {"query", "keyword", "q", "instruction"}) {
    const auto it = skill_data.find(key);
    if (it == skill_data.end() || !it->is_string()) continue;
    std::string q = text::trim(it->get<std::string>());
    if (!q.empty()) return q;
  }
  return {};
}

std::string WsSearch::execute(const Json& skill_data) {
  const std::string query = research_query(skill_data);
  if (query.empty()) return "缺少搜索关键词";

  net::HttpRequest req;
  req.method = "GET";
  req.url = settings()->webapi_url + "/api/search?q=" + text::percent_encode(query, "/");
  req.headers = {"User-Agent: ZelvoClient/1.0"};
  // The service searches for signed-in users only: the session of this program goes along.
  if (const std::string token = webapi::get_ai_token(); !token.empty())
    req.headers.push_back("Authorization: Bearer " + token);
  req.timeout_seconds = kTimeoutSeconds;
  req.max_body_bytes = kMaxBodyBytes;

  // Nobody to ask means no: a search never leaves the machine unconfirmed.
  const std::string question = "通过服务端搜索引擎搜索:\n" + text::prefix(query, 200) + "\n\n是否允许？";
  if (!env_.confirm("确认远程搜索", question)) return "用户取消了搜索";

  const net::HttpResponse res = net::http_request(req);
  if (!res.answered) return "搜索请求失败: " + res.error;
  const std::string body = text::make_valid_utf8(res.body);
  if (res.status >= 400) {
    std::string detail = "HTTP " + std::to_string(res.status);
    const Json j = parse_json(body);
    if (j.is_object() && j.contains("error") && j["error"].is_string())
      detail += " " + j["error"].get<std::string>();
    return "搜索请求失败: " + detail;
  }
  const Json j = parse_json(body);
  if (j.is_object() && j.contains("error")) {
    const Json& e = j["error"];
    return "搜索失败: " + (e.is_string() ? e.get<std::string>() : e.dump());
  }
  return text::prefix(body, kMaxAnswerChars);
}

}  // namespace zelvo::skills
