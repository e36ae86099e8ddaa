/*
 * Runs a web search through an already running browser and joins the texts of the opened result
 * pages into one answer. execute checks the query and page count, attaches to the browser, hands
 * settings and callbacks to the shared reader, and formats what comes back. A missing query, a
 * failed attach or a failed reading becomes a message in the returned string.
 */
#include "skills/deep_search/deep_search.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/engine/page_access.hpp"
#include "rpa_engine/steps/deep_search_step.hpp"
#include "skills/ws_search/ws_search.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

ZELVO_SKILL_UNIT(deep_search, unit) { unit.add<zelvo::skills::DeepSearch>("DeepSearch"); }

namespace zelvo::skills {

namespace {

using namespace std::chrono_literals;

// Default rather than ceiling: page_count lets a larger request through.
constexpr long long kMaxLinks = 5;
constexpr std::size_t kMaxCharsPerPage = 3000;

// Absent, null, blank text and the integer 0 mean the default of 5; a negative number gives 0. A
// value that is not whole throws, and execute calls this outside its try blocks, so the exception
// reaches the caller.
long long page_count(const Json& data) {
  const auto it = data.find("maxLinks");
  if (it == data.end() || it->is_null()) return kMaxLinks;
  if (it->is_string() && text::trim(it->get<std::string>()).empty()) return kMaxLinks;
  if (it->is_number_integer() && it->get<long long>() == 0) return kMaxLinks;
  const auto n = records::to_whole(*it);
  if (!n) throw std::invalid_argument("maxLinks 不是整数: " + it->dump());
  return std::max<long long>(*n, 0);
}

}  // namespace

std::string DeepSearch::clean_text(const std::string& text) { return rpa_engine::clean_page_text(text); }

std::string DeepSearch::execute(const Json& skill_data) {
  const std::string query = research_query(skill_data);
  if (query.empty()) return "深度搜索失败：未指定搜索关键词。";
  const long long pages = page_count(skill_data);

  std::unique_ptr<rpa_engine::BrowserSession> session;
  try {
    // Thrown inside the try so that a missing browser gets the same message as a failed attach.
    if (!env_.browser) throw std::runtime_error("没有浏览器连接");
    session = env_.browser->attach(env_.debug_port, 5000ms);
  } catch (const std::exception& e) {
    return std::string("深度搜索失败：浏览器未启动或连接异常（") + e.what() + "）。请先在客户端手动启动浏览器。";
  }

  rpa_engine::DeepSearchSettings settings = rpa_engine::DeepSearchSettings::from_environment();
  // Set after from_environment so that these three limits replace whatever it supplied.
  settings.page_timeout = 15000ms;
  settings.results_wait = 1500ms;
  settings.page_wait = 1000ms;
  rpa_engine::SearchHooks hooks;
  hooks.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  hooks.link_refused = [this](const std::string& url, const std::string& reason) {
    if (env_.app) env_.app->write_log("⚠️ deep_search: 已跳过链接 " + text::prefix(url, 200) + ": " + reason);
  };
  rpa_engine::SearchReading reading;
  try {
    reading = rpa_engine::read_search_results(rpa_engine::tab_opener(*session), settings, query,
                                          static_cast<std::size_t>(pages), kMaxCharsPerPage, hooks);
  } catch (const std::exception& e) {
    return std::string("深度搜索异常：") + e.what();
  }
  // The session detaches when it goes; the browser and its other tabs keep running.
  session.reset();
  // Tells a search without links from one whose links gave no readable page.
  if (reading.links.empty()) return "深度搜索「" + query + "」未找到结果。";
  if (reading.pages.empty()) return "深度搜索「" + query + "」未能成功打开任何结果页面。";
  std::string out = "深度搜索结果 —— 搜索关键词：" + query + "\n\n";
  for (std::size_t i = 0; i < reading.pages.size(); ++i) {
    const auto& p = reading.pages[i];
    if (i > 0) out += "\n\n---\n\n";
    out += "【来源 " + std::to_string(p.source) + "】" + p.url + "\n" + p.text;
  }
  return out;
}

}  // namespace zelvo::skills
