/*
 * Runs a web search in browser tabs and gathers the text of the first results into one message for
 * the service. The step works out the search words and page limit, then hands over to a reader
 * that knows nothing of the step context and reports through hooks. The reader first collects
 * links in a search tab, which is closed before the first result opens, then visits the results
 * one after another. A failure in the search tab ends the whole search, while a failed result page
 * costs only that page.
 */
#include "rpa_engine/steps/deep_search_step.hpp"

#include "core/ignored.hpp"
#include "core/settings.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "rpa_engine/engine/page_access.hpp"
#include "rpa_engine/steps/result_steps.hpp"
#include "webapi/address_policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>

namespace zelvo::rpa_engine {

namespace {

// Every link whose href attribute begins with "http", resolved, in document order.
const char* const kCollectLinksScript =
    "() => Array.from(document.querySelectorAll('a[href^=\"http\"]'), a => a.href || '')";

// The cast comes before the division, so fractions survive: 1500 ms gives 1.5.
double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

// Tries the step's own query, then the runtime variables, then the template fields. Among the
// variables the first key present decides, even if its value is blank; later keys are then not
// tried and the template is used.
std::string search_words(const StepContext& ctx) {
  std::string words = text::trim(records::text_field(ctx.step, "query"));
  if (!words.empty()) return words;
  if (ctx.vars.is_object()) {
    for (const char* key : {"query", "keyword", "search", "keyword_var"}) {
      const auto it = ctx.vars.find(key);
      if (it != ctx.vars.end()) {
        words = text::trim(text::py_str(*it));
        break;
      }
    }
  }
  if (!words.empty()) return words;
  std::string tmpl = records::text_field(ctx.step, "query_var");
  if (tmpl.empty()) tmpl = records::text_field(ctx.step, "keyword_var");
  return text::trim(ctx.inject_vars(tmpl));
}

// A missing value or 0 gives the default of 5, -3 gives 0, and something that is not a whole
// number throws. The step calls this outside its try block, so that exception leaves the step.
long long page_count(const Json& step) {
  const Json& v = records::field(step, "max_links");
  if (v.is_null()) return kDeepSearchDefaultPages;
  const auto n = records::to_whole(v);
  if (!n) throw std::invalid_argument("max_links 不是整数: " + text::py_repr(v));
  if (*n == 0) return kDeepSearchDefaultPages;
  return std::max<long long>(*n, 0);  // a negative count opens no page
}

// Used while another exception is being handled, so an error from closing must not take its place.
// A null tab means opening it had already failed.
void close_quietly(const std::shared_ptr<BrowserTab>& tab) {
  if (!tab) return;
  try {
    tab->close();
  } catch (...) {
    ignore_exception("关闭标签页");
  }
}

}  // namespace

// Takes over only the engine address and the skipped domains; the timeout and the waits keep their
// defaults.
DeepSearchSettings DeepSearchSettings::from_environment() {
  DeepSearchSettings s;
  const auto env = settings();
  s.engine_url = env->search_url;
  s.skipped_domains = env->search_filters;
  return s;
}

// Strips all trailing slashes, so a base ending in "/" or "//" does not lead to a doubled slash
// before "search".
std::string search_address(const DeepSearchSettings& settings, std::string_view words) {
  std::string base = settings.engine_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/search?q=" + text::percent_encode(words);
}

std::vector<std::string> pick_result_links(const Json& addresses, const std::vector<std::string>& skipped_domains,
                                           const std::function<bool(const std::string&)>& accept) {
  std::vector<std::string> links;
  // Anything but an array counts as a page without links, not as an error.
  if (!addresses.is_array()) return links;
  for (const auto& a : addresses) {
    if (!a.is_string()) continue;
    const std::string& url = a.get_ref<const std::string&>();
    if (url.empty()) continue;
    // Matches the domain anywhere in the address, so a link that merely carries it in its path or
    // query is skipped too. Empty entries are ignored because an empty string is found in every
    // address.
    const bool skipped = std::any_of(skipped_domains.begin(), skipped_domains.end(), [&](const std::string& d) {
      return !d.empty() && url.find(d) != std::string::npos;
    });
    if (skipped || std::find(links.begin(), links.end(), url) != links.end()) continue;
    // Asked last, so accept sees only links that passed the other tests. A refused link is not
    // stored, so a repeat of it is asked about again.
    if (accept && !accept(url)) continue;
    links.push_back(url);
    // Counts accepted links only; skipped and refused ones do not use up the limit.
    if (links.size() >= kDeepSearchMaxLinks) break;
  }
  return links;
}

// Example: the lines "a \t b", "" and " c" become "a b" and "c", joined by one line break with
// none at the end.
std::string clean_page_text(std::string_view input) {
  std::string out;
  std::size_t start = 0;
  // With "<=" the piece after a final line break is visited as well. The last piece sets start to
  // size + 1, which ends the loop, also for empty input.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string line;
    bool in_run = false;
    for (char c : input.substr(start, end - start)) {
      if (c == ' ' || c == '\t') {
        if (!in_run) line.push_back(' ');
        in_run = true;
      } else {
        line.push_back(c);
        in_run = false;
      }
    }
    line = text::trim(line);
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// The mark comes on top of the limit: with a limit of 8000, a text of 9000 characters comes back
// with 8001.
std::string cut_page_text(const std::string& text, std::size_t max_chars) {
  if (text::length(text) <= max_chars) return text;
  return text::prefix(text, max_chars) + "…";
}

SearchReading read_search_results(TabOpener& opener, const DeepSearchSettings& settings, std::string_view words,
                                  std::size_t pages, std::size_t max_page_chars, const SearchHooks& hooks) {
  SearchReading reading;
  std::shared_ptr<BrowserTab> search_tab;
  try {
    search_tab = opener.open_tab();
    page_access(*search_tab).navigate(search_address(settings, words), settings.page_timeout);
    if (hooks.sleep) hooks.sleep(seconds(settings.results_wait));
    const Json addresses = page_access(*search_tab).evaluate(kCollectLinksScript, nullptr, settings.page_timeout);
    // Remembers refused addresses, since pick_result_links asks again for repeats; each refused
    // address is checked and reported once.
    std::vector<std::string> refused;
    reading.links = pick_result_links(addresses, settings.skipped_domains, [&](const std::string& url) {
      if (std::find(refused.begin(), refused.end(), url) != refused.end()) return false;
      const std::string refusal = webapi::internal_address_refusal(url);
      if (refusal.empty()) return true;
      refused.push_back(url);
      if (hooks.link_refused) hooks.link_refused(url, refusal);
      return false;
    });
    search_tab->close();
    search_tab.reset();
  } catch (...) {
    // Closes the tab and passes the exception on, because without the link list there is nothing
    // to read.
    close_quietly(search_tab);
    throw;
  }
  if (hooks.links_found) hooks.links_found(reading.links.size());

  // Caps the wanted pages at the links found: 5 pages wanted and 3 links found reads 3.
  const std::size_t count = std::min(reading.links.size(), pages);
  for (std::size_t i = 1; i <= count; ++i) {
    // Checked before each page. Pages read so far stay in the reading and are returned normally.
    if (hooks.stopped && hooks.stopped()) break;
    const std::string& url = reading.links[i - 1];
    std::shared_ptr<BrowserTab> tab;
    try {
      tab = opener.open_tab();
      page_access(*tab).navigate(url, settings.page_timeout);
      // A redirect may have led elsewhere: what the tab shows now counts.
      if (const std::string refusal = webapi::internal_address_refusal(tab->url()); !refusal.empty())
        throw std::runtime_error("页面跳转到了本机或内网地址，未读取（" + refusal + "）");
      if (hooks.sleep) hooks.sleep(seconds(settings.page_wait));
      // The order matters: the text is made valid UTF-8 before characters are counted, and blanks
      // are removed before the cut so that they do not use up the limit.
      std::string body = cut_page_text(
          clean_page_text(text::make_valid_utf8(read_body_text(*tab, settings.page_timeout))), max_page_chars);
      tab->close();
      if (hooks.page_read) hooks.page_read(i, text::length(body));
      // The source number is the place in the link list, so when page 2 fails the entries are
      // numbered 1 and 3.
      reading.pages.push_back({i, url, std::move(body)});
    } catch (const std::exception& e) {
      if (hooks.page_failed) hooks.page_failed(i, e.what());
      close_quietly(tab);
    }
  }
  return reading;
}

// The texts go out through ws_send_result; the returned result carries only success, without data.
StepResult deep_search_step(StepContext& ctx, const DeepSearchSettings& settings) {
  const std::string words = search_words(ctx);
  if (words.empty()) {
    ctx.log("      ❌ deep_search: 未指定搜索关键词");
    return {};
  }
  if (!ctx.browser.attached()) {
    ctx.log("      ❌ deep_search: 浏览器未启动");
    return {};
  }
  const long long pages = page_count(ctx.step);
  ctx.log("    🔍 deep_search: '" + text::prefix(words, 80) + "', max_links=" + std::to_string(pages));

  try {
    SearchHooks hooks;
    // The result of the sleep is dropped here; a stop request is noticed at the next call of the
    // stopped hook. The hooks hold ctx by reference and are used only during the call below.
    hooks.sleep = [&ctx](double s) { ctx.sleep(s); };
    hooks.stopped = [&ctx] { return ctx.app.stop_event().is_set(); };
    hooks.links_found = [&ctx](std::size_t n) { ctx.log("      🔗 提取到 " + std::to_string(n) + " 条链接"); };
    hooks.page_read = [&ctx](std::size_t i, std::size_t chars) {
      ctx.log("      ✅ 第" + std::to_string(i) + "页: " + std::to_string(chars) + "字符");
    };
    hooks.page_failed = [&ctx](std::size_t i, const std::string& error) {
      ctx.log("      ⚠️ 第" + std::to_string(i) + "页失败: " + error);
    };
    hooks.link_refused = [&ctx](const std::string& url, const std::string& reason) {
      ctx.log("      ⚠️ 已跳过链接 " + text::prefix(url, 200) + ": " + reason);
    };
    const SearchReading reading = read_search_results(tab_opener(*ctx.browser.session), settings, words,
                                                      static_cast<std::size_t>(pages), kDeepSearchMaxPageChars, hooks);
    std::vector<std::string> entries;
    for (const auto& p : reading.pages) entries.push_back("【来源" + std::to_string(p.source) + "】" + p.url + "\n" + p.text);

    // Also reached when the run was stopped before the first page was read. The service gets an
    // error message instead of an empty text.
    if (entries.empty()) {
      ctx.app.ws_send_result(task_result_message(ctx.remote, "error", "搜索「" + words + "」未找到可打开的结果"));
      return {};
    }
    std::string output = "=== 深度搜索: " + words + " ===\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) output += "\n\n---\n\n";
      output += entries[i];
    }
    ctx.app.ws_send_result(task_result_message(ctx.remote, "ok", output));
    ctx.log("      📤 深度搜索结果已回传 (" + std::to_string(text::length(output)) + "字符)");
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    // A failure of the search itself ends here as a log line and a default result, so it does not
    // leave the step as an exception.
    ctx.log("      ❌ deep_search异常: " + std::string(e.what()));
  }
  return {};
}

}  // namespace zelvo::rpa_engine
