/*
 * Answers a search query or fetches one address, and returns plain text. For a search, execute()
 * asks the user once and then takes the chosen engines in order: engine_url, fetch,
 * parse_search_result, is_useful_parsed; the first useful text is the answer. Only when no engine
 * gave one are the direct sources tried, for the public IP address and for stock closing prices.
 * Failures travel as ordinary return texts such as "请求失败" and "未找到", which callers recognise by
 * substring, so changing one of these wordings means changing the checks for it as well.
 */
#include "skills/web_lookup/web_lookup.hpp"

#include "core/pattern.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "skills/web_lookup/web_text.hpp"
#include "webapi/address_policy.hpp"
#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <ctime>
#include <fstream>
#include <iostream>

// The string equals the name skill_class_name forms from "web_lookup", so the registry finds the
// class without its fallback.
ZELVO_SKILL_UNIT(web_lookup, unit) { unit.add<zelvo::skills::WebLookup>("WebLookup"); }

namespace zelvo::skills {

namespace lookup {

namespace {

// Keeps empty fields, because callers read the parts by position: "a,,b" gives three parts, and an
// empty text gives one empty part, never none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

constexpr std::size_t kResultChars = 5000;
constexpr long kTimeoutSeconds = 10;
constexpr int kMaxRedirects = 5;
// Without a character limit (the K-line history) a body is still read only this far.
constexpr std::size_t kUnlimitedBytes = 8u << 20;

// The patterns of the short texts (queries, parsed result lists). \d, \s and \b are ASCII
// only: a CJK character next to a digit or a letter is a word boundary, so "600519收盘"
// holds the code 600519 and "my ip是多少" the words my ip; full-width digits are no digits.
Pattern ascii_pattern(std::string_view pattern) { return Pattern(pattern, Pattern::Options{false, false}); }

// Returns the text of the whole match (element 0), not of a group.
std::optional<std::string> first_match(const std::string& text, const Pattern& pattern) {
  auto m = pattern.match(text);
  if (!m) return std::nullopt;
  return std::move((*m)[0]);
}

bool has_url(const std::string& s) {
  return s.find("http://") != std::string::npos || s.find("https://") != std::string::npos;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

const char* const kBaiduBlockWords[] = {"安全验证", "请输入验证码", "百度安全", "异常访问", "verify"};

// Lower-casing matters only for the Latin word in the list; the Chinese phrases are compared as
// they stand.
bool baidu_blocked(const std::string& text) {
  const std::string lower = web::ascii_lower(text);
  for (const char* w : kBaiduBlockWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// An attribute's value inside one tag's text ("<a ...>"), with its position; npos when absent.
std::pair<std::string, std::size_t> attribute(std::string_view tag, std::string_view name) {
  // The name is searched in a lower-cased copy and the value cut from the original, so a value
  // keeps its case. `name` must therefore be given in lower case, and both texts must have equal
  // length for the positions to fit.
  const std::string lower = web::ascii_lower(tag);
  std::size_t p = 0;
  while ((p = lower.find(name, p)) != std::string::npos) {
    // The character before the name must be white space or a quote: "class" is then not found
    // inside "data-class", while an attribute that directly follows a closing quote still is.
    const bool start_ok = p > 0 && (lower[p - 1] == ' ' || lower[p - 1] == '\t' || lower[p - 1] == '\n' ||
                                    lower[p - 1] == '\r' || lower[p - 1] == '"' || lower[p - 1] == '\'');
    std::size_t i = p + name.size();
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r')) ++i;
    if (!start_ok || i >= lower.size() || lower[i] != '=') {
      p += name.size();
      continue;
    }
    ++i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r')) ++i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      const char q = tag[i];
      const std::size_t end = tag.find(q, i + 1);
      // An unclosed quote gives the rest of the tag as the value.
      if (end == std::string_view::npos) return {std::string(tag.substr(i + 1)), p};
      return {std::string(tag.substr(i + 1, end - i - 1)), p};
    }
    // An unquoted value ends at white space or at the end of the tag.
    std::size_t end = i;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '>' && tag[end] != '\t' && tag[end] != '\n') ++end;
    return {std::string(tag.substr(i, end - i)), p};
  }
  return {std::string(), std::string::npos};
}

struct Link {
  std::string tag;     // "<a ...>"
  std::string inner;   // the inner HTML
  std::size_t end = 0; // just after "</a>"
};

// Every <a> element of the page, in order.
template <class F>
void for_each_link(const std::string& page, const std::string& lower, F&& f) {
  // `lower` is the lower-cased `page` and must match it byte for byte in length, since positions
  // found in one are used to cut the other. The callback returns false to end the walk.
  std::size_t p = 0;
  while ((p = lower.find("<a", p)) != std::string::npos) {
    // White space has to follow "<a"; without this test "<abbr" or "<article" would pass as links.
    const char after = p + 2 < lower.size() ? lower[p + 2] : '\0';
    if (after != ' ' && after != '\t' && after != '\n' && after != '\r') {
      p += 2;
      continue;
    }
    const std::size_t gt = lower.find('>', p);
    if (gt == std::string::npos) return;
    const std::size_t close = lower.find("</a", gt);
    // A link that is never closed takes the rest of the page as its inner HTML, and its end is the
    // end of the page.
    Link link;
    link.tag = page.substr(p, gt - p + 1);
    link.inner = page.substr(gt + 1, (close == std::string::npos ? page.size() : close) - gt - 1);
    const std::size_t close_gt = close == std::string::npos ? std::string::npos : lower.find('>', close);
    link.end = close_gt == std::string::npos ? page.size() : close_gt + 1;
    if (!f(link)) return;
    // Goes on right after the opening tag, not after "</a>", so a link that was not closed does
    // not hide the ones behind it.
    p = gt + 1;
  }
}

// Takes {title, address, snippet} triples and numbers them from 1: "1. title", the address and the
// snippet on lines of their own, then a blank line before "2. ". An empty snippet leaves no line.
// The cut to kResultChars can fall inside the last entry.
std::string result_blocks(const std::vector<std::array<std::string, 3>>& results) {
  std::string out;
  int n = 0;
  for (const auto& r : results) {
    if (!out.empty()) out += "\n\n";
    out += std::to_string(++n) + ". " + r[0] + "\n" + r[1];
    if (!r[2].empty()) out += "\n" + r[2];
  }
  return text::prefix(out, kResultChars);
}

// The content after the first element whose class attribute satisfies `match`, within
// [from, from + span), up to the first of `closers`; empty when there is none.
std::string element_content(const std::string& page, const std::string& lower, std::size_t from, std::size_t span,
                            const std::function<bool(const std::string&)>& match,
                            std::initializer_list<const char*> closers) {
  // `span` limits where the matching tag may begin, not how far its content reaches.
  const std::size_t stop = std::min(page.size(), from + span);
  std::size_t p = from;
  while ((p = lower.find('<', p)) != std::string::npos && p < stop) {
    const std::size_t gt = lower.find('>', p);
    if (gt == std::string::npos) break;
    const auto [cls, at] = attribute(std::string_view(page).substr(p, gt - p + 1), "class");
    if (at != std::string::npos && match(cls)) {
      std::size_t end = std::string::npos;
      // npos is the largest size_t, so a closer that does not occur never wins the minimum. The
      // nearest closer ends the content even when it belongs to a nested element: for
      // "a<div>b</div>c</div>" and "</div" the result is "a<div>b".
      for (const char* c : closers) end = std::min(end, lower.find(c, gt + 1));
      if (end == std::string::npos) end = page.size();
      return page.substr(gt + 1, end - gt - 1);
    }
    p = gt + 1;
  }
  return {};
}

// The callers pass bare file names, so the logs land in the process's current directory.
void write_file(const char* name, const std::string& content, bool append) {
  std::ofstream out(name, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
  if (out) out << content;  // the logs are a help, not a duty: a failure is ignored
}

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so skills running on several threads do not share a
  // buffer. tm_year counts from 1900 and tm_mon from 0, hence the two additions below.
  localtime_r(&now, &tm);
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Fixed width with leading zeros, for example "2024-03-05": two such texts compare in the same
// order as their dates, which try_kline_close relies on.
std::string iso(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// "2024-03-05" becomes "20240305", the form the K-line request takes for its end day.
std::string compact(std::chrono::year_month_day d) {
  std::string s = iso(d);
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// Picks the market mark from the first digit: 600519 gets "1." or "sh" in the request addresses,
// 000001 gets "0." or "sz".
bool shanghai(const std::string& code) { return !code.empty() && (code[0] == '6' || code[0] == '9'); }

}  // namespace

std::string engine_name(Engine e) {
  switch (e) {
    case Engine::DuckDuckGoHtml: return "DuckDuckGo HTML";
    case Engine::DuckDuckGoApi: return "DuckDuckGo";
    case Engine::Google: return "Google";
    case Engine::Baidu: return "Baidu";
  }
  return {};
}

std::vector<Engine> engines_for(const Json& skill_data) {
  Json chosen;
  // "engines" goes before "engine". A null, a blank string or an empty array counts as not given,
  // so the other key still gets its chance.
  for (const char* key : {"engines", "engine"}) {
    const auto it = skill_data.find(key);
    if (it == skill_data.end() || it->is_null()) continue;
    if ((it->is_string() && text::trim(it->get<std::string>()).empty()) || (it->is_array() && it->empty())) continue;
    chosen = *it;
    break;
  }
  // Without a choice this is also the order of the attempts.
  if (chosen.is_null()) return {Engine::DuckDuckGoHtml, Engine::Baidu, Engine::Google};
  std::vector<std::string> keys;
  if (chosen.is_string()) keys.push_back(chosen.get<std::string>());
  else if (chosen.is_array())
    for (const auto& k : chosen)
      if (k.is_string()) keys.push_back(k.get<std::string>());
  // Keeps the caller's order, drops unknown names and repeats: ["ddg", "DuckDuckGo", "x"] gives
  // one engine. A choice made only of unknown names gives an empty list and not the default, and
  // execute() then makes no engine request at all.
  std::vector<Engine> out;
  for (const auto& raw : keys) {
    const std::string k = web::ascii_lower(text::trim(raw));
    std::optional<Engine> e;
    if (k == "g" || k == "google") e = Engine::Google;
    else if (k == "duckduckgo html" || k == "ddg" || k == "duckduckgo" || k == "duckduckgo_html") e = Engine::DuckDuckGoHtml;
    else if (k == "duckduckgo api" || k == "duckduckgo_api" || k == "duckduckgo_json") e = Engine::DuckDuckGoApi;
    else if (k == "b" || k == "baidu") e = Engine::Baidu;
    if (e && std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  return out;
}

std::string engine_url(Engine e, const std::string& query) {
  const auto s = settings();
  // The query is encoded before it is joined in, so that a "&" or "#" typed by the user stays part
  // of the query.
  const std::string q = text::percent_encode(query, "/");
  switch (e) {
    case Engine::DuckDuckGoHtml: return s->lookup_ddg_html_url + "/html/?q=" + q;
    case Engine::DuckDuckGoApi: return s->lookup_ddg_api_url + "/?q=" + q + "&format=json&no_html=1";
    case Engine::Google: return s->lookup_google_url + "/search?q=" + q + "&hl=zh-CN&gbv=1&ie=UTF-8";
    case Engine::Baidu: return s->lookup_baidu_url + "/s?wd=" + q + "&ie=utf-8";
  }
  return {};
}

// The number of characters fetch() keeps of a page. It also sets the size of the download: 60000
// characters allow 60000 * 4 + 1024 = 241024 bytes.
std::size_t engine_chars(Engine e) {
  switch (e) {
    case Engine::DuckDuckGoHtml: return 60000;
    case Engine::DuckDuckGoApi: return 12000;
    case Engine::Google: return 120000;
    case Engine::Baidu: return 80000;
  }
  return 15000;
}

bool looks_like_ip_query(const std::string& query) {
  const std::string lower = web::ascii_lower(query);
  // White space between the words includes the ideographic space of a Chinese keyboard.
  static const Pattern words = ascii_pattern(R"(\b(?:my[\s\p{Zs}]+ip|public[\s\p{Zs}]+ip|ip[\s\p{Zs}]+address)\b)");
  if (first_match(lower, words)) return true;
  // Plain substrings of the lower-cased query, so "我的IP" and "IP地址" match as well.
  return contains(lower, "我的ip") || contains(lower, "ip地址") || contains(lower, "公网ip");
}

std::optional<std::string> find_ipv4(const std::string& text) {
  static const Pattern address = ascii_pattern(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)");
  const auto m = first_match(text, address);
  if (!m) return std::nullopt;
  std::size_t start = 0;
  while (start <= m->size()) {
    const std::size_t dot = m->find('.', start);
    const std::string group = m->substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (std::stoi(group) > 255) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return m;
}

// Needs both a six-digit code and one of the words: "600519昨天收盘" is such a query, "600519" alone
// is not.
bool looks_like_stock_close_query(const std::string& query) {
  if (!extract_cn_stock_code(query)) return false;
  for (const char* w : {"收盘", "收盘价", "昨收", "昨日", "昨天", "前天"})
    if (contains(query, w)) return true;
  return false;
}

std::optional<std::string> find_price(const std::string& text) {
  static const Pattern price = ascii_pattern(R"(\b\d{1,3}\.\d{1,4}\b)");
  return first_match(text, price);
}

std::optional<std::string> extract_cn_stock_code(const std::string& query) {
  // The word boundaries keep a longer run of digits, such as the date 20240305, from giving a
  // code.
  static const Pattern code = ascii_pattern(R"(\b\d{6}\b)");
  return first_match(query, code);
}

std::optional<std::chrono::year_month_day> extract_explicit_date(const std::string& query) {
  static const Pattern dashed = ascii_pattern(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2}))");
  static const Pattern chinese = ascii_pattern(R"((\d{4})\s*年\s*(\d{1,2})\s*月\s*(\d{1,2})\s*日)");
  // The form with "-" or "/" is tried first, the Chinese form only when that one is not found. The
  // groups are year, month and day in both, so the code below serves either.
  auto m = dashed.match(query);
  if (!m) m = chinese.match(query);
  if (!m) return std::nullopt;
  const auto& g = *m;
  const std::chrono::year_month_day d{std::chrono::year{std::stoi(g[1])},
                                      std::chrono::month{static_cast<unsigned>(std::stoi(g[2]))},
                                      std::chrono::day{static_cast<unsigned>(std::stoi(g[3]))}};
  // The patterns check digits only; ok() rejects days that do not exist, such as 2024-02-30, and
  // the query then counts as having no explicit date.
  if (!d.ok()) return std::nullopt;
  return d;
}

// A written date wins over a relative word, and the flag tells the caller which of the two it was.
// `today` is a parameter, so the result does not depend on the clock.
TargetDate extract_target_date(const std::string& query, std::chrono::year_month_day today) {
  if (const auto d = extract_explicit_date(query)) return {d, true};
  const auto days_back = [&](int n) {
    // Subtracting on sys_days carries over month ends: two days before 2024-03-01 is 2024-02-28.
    return std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{n}};
  };
  if (contains(query, "前天")) return {days_back(2), false};
  if (contains(query, "昨天") || contains(query, "昨日")) return {days_back(1), false};
  if (contains(query, "今天") || contains(query, "今日")) return {today, false};
  return {};
}

bool looks_like_google_access_prompt(const std::string& raw) {
  const std::string t = text::trim(raw);
  if (t.empty()) return false;
  const std::string lower = web::ascii_lower(t);
  // Only a text that begins this way can be a prompt. A list from result_blocks begins with "1. "
  // and so passes; the test is aimed at the plain page text parse_google_html returns when it
  // found no result links.
  if (lower.rfind("google search", 0) != 0) return false;
  if (contains(t, "无法访问") && (contains(lower, "google 搜索") || contains(lower, "google search"))) return true;
  if (contains(t, "如果您无法访问") && contains(lower, "google")) return true;
  if ((contains(lower, "click here") || contains(lower, "feedback") || contains(t, "反馈")) && !has_url(t)) return true;
  // A short text without a single address holds no results either.
  if (text::length(t) < 200 && !has_url(t)) return true;
  return false;
}

// Decides whether execute() stops at this engine. Parsers report failure as text, so the failure
// words are looked for first. Google and DuckDuckGo HTML texts must hold an address, which turns
// down most plain page text they fell back to; Baidu gives plain text by design and is judged by
// block words and length; the API's answer only has to be non-empty.
bool is_useful_parsed(Engine e, const std::string& parsed) {
  const std::string t = text::trim(parsed);
  if (t.empty() || contains(t, "未找到") || contains(t, "解析失败")) return false;
  if (e == Engine::Google) return !looks_like_google_access_prompt(t) && has_url(t);
  if (e == Engine::DuckDuckGoHtml) return has_url(t);
  if (e == Engine::Baidu) return !baidu_blocked(t) && text::length(t) >= 80;
  return true;
}

std::string parse_duckduckgo_html(const std::string& page) {
  const std::string lower = web::ascii_lower(page);
  std::vector<std::array<std::string, 3>> results;
  for_each_link(page, lower, [&](const Link& link) {
    const auto [cls, cls_at] = attribute(link.tag, "class");
    // The class must be exactly this one, apart from case; the page's other links are skipped. A
    // link is also skipped when its href stands before its class.
    if (cls_at == std::string::npos || web::ascii_lower(cls) != "result__a") return true;
    const auto [href, href_at] = attribute(link.tag, "href");
    if (href_at == std::string::npos || href_at < cls_at) return true;
    const std::string url = text::trim(web::decode_entities(href));
    const std::string title = web::strip_html(link.inner);
    if (url.empty() || title.empty()) return true;
    // Searches from the end of the link, and at most 2500 bytes on, so that a snippet far down the
    // page is not taken for this result.
    const std::string snippet = web::strip_html(element_content(
        page, lower, link.end, 2500, [](const std::string& c) { return c.find("result__snippet") != std::string::npos; },
        {"</a", "</div"}));
    results.push_back({title, url, snippet});
    // False after the fifth result ends the walk through the page.
    return results.size() < 5;
  });
  if (results.empty()) return "未找到";
  return result_blocks(results);
}

std::string parse_google_html(const std::string& page) {
  const std::string lower = web::ascii_lower(page);
  // These phrases mark a page shown in place of results; reporting "未找到" makes execute() move on
  // to the next engine.
  for (const char* w : {"unusual traffic", "to continue, please type the characters", "我们的系统检测到", "抱歉"})
    if (lower.find(w) != std::string::npos) return "未找到";
  std::vector<std::array<std::string, 3>> results;
  const std::string google_host = net::url_host(settings()->lookup_google_url);
  const std::string own_http = "http://" + google_host, own_https = "https://" + google_host;
  for_each_link(page, lower, [&](const Link& link) {
    const auto [href, at] = attribute(link.tag, "href");
    // Result links go through a redirect path that carries the real address; links of another form
    // are navigation and are skipped.
    if (at == std::string::npos || href.rfind("/url?q=", 0) != 0) return true;
    // 7 is the length of "/url?q=". The cut comes before decoding: "x%3Fid%3D1&sa=U" is cut to
    // "x%3Fid%3D1" and decoded to "x?id=1". Decoded first, an encoded "&" inside the address would
    // end it too early.
    std::string target = href.substr(7);
    const std::size_t cut = target.find_first_of("&\"");
    if (cut != std::string::npos) target.resize(cut);
    const std::string url = text::trim(web::percent_decode(web::decode_entities(target)));
    const std::string title = web::strip_html(link.inner);
    if (title.empty() || url.rfind("http", 0) != 0) return true;
    // Leaves out links back to the search site itself. The added "/" keeps a longer host name that
    // merely begins with the same text from matching.
    if (url.rfind(own_http + "/", 0) == 0 || url.rfind(own_https + "/", 0) == 0) return true;
    for (const auto& r : results)
      if (r[1] == url) return true;
    // Compares the whole class attribute, including order and case, so a change in the page's
    // markup leaves the snippets empty while titles and addresses are still found.
    const auto exact = [](const std::string& c) { return c == "BNeawe s3v9rd AP7Wnd"; };
    std::string snippet = web::strip_html(element_content(page, lower, link.end, 6000, exact, {"</div"}));
    if (snippet.empty()) snippet = web::strip_html(element_content(page, lower, link.end, 6000, exact, {"</span"}));
    if (snippet.empty())
      snippet = web::strip_html(element_content(page, lower, link.end, 6000, exact, {"</div", "</span"}));
    results.push_back({title, url, snippet});
    return results.size() < 5;
  });
  if (!results.empty()) return result_blocks(results);
  // No usable link: hands back the page's text and leaves the judgement to the callers.
  const std::string stripped = web::strip_html(page);
  return stripped.empty() ? "未找到" : text::prefix(stripped, kResultChars);
}

// Returns the engine's result as text, or "未找到". The query itself is used only for the log.
std::string parse_search_result(Engine e, const std::string& page, const std::string& query) {
  switch (e) {
    case Engine::DuckDuckGoApi: {
      const Json j = parse_json(page);
      if (j.is_discarded() || !j.is_object()) return "未找到";
      const auto member = [&](const char* k) {
        const auto it = j.find(k);
        return it != j.end() && it->is_string() ? text::trim(it->get<std::string>()) : std::string();
      };
      const std::string abstract = member("AbstractText"), heading = member("Heading"), answer = member("Answer");
      // The heading and the answer are used only when both are present; otherwise the abstract is
      // the result. Without an abstract the related topics are the last resort.
      if (!abstract.empty()) return !heading.empty() && !answer.empty() ? heading + ": " + answer : abstract;
      const auto topics = j.find("RelatedTopics");
      if (topics != j.end() && topics->is_array()) {
        std::string out;
        int n = 0;
        for (const auto& t : *topics) {
          // Three topics at most. Entries without a text of their own are skipped and do not count
          // towards the three.
          if (n == 3) break;
          if (!t.is_object() || !t.contains("Text") || !t["Text"].is_string()) continue;
          const std::string tx = t["Text"].get<std::string>();
          if (tx.empty()) continue;
          if (!out.empty()) out += "\n";
          out += tx;
          ++n;
        }
        return out.empty() ? "未找到" : out;
      }
      return "未找到";
    }
    case Engine::DuckDuckGoHtml: {
      const std::string r = parse_duckduckgo_html(page);
      if (!r.empty() && !contains(r, "未找到")) return r;
      const std::string stripped = web::strip_html(page);
      return stripped.empty() ? "未找到" : text::prefix(stripped, kResultChars);
    }
    case Engine::Google: {
      const std::string r = parse_google_html(page);
      if (!r.empty() && !contains(r, "未找到")) {
        // A prompt instead of results is logged as BLOCKED and reported as not found. The log is
        // overwritten each time, so it shows the last logged Google query only.
        const bool blocked = looks_like_google_access_prompt(r);
        write_file("web_lookup_google.log",
                   "QUERY: " + query + "\n" + (blocked ? "BLOCKED:" : "PARSED:") + "\n" + text::prefix(r, 5000) + "\n",
                   false);
        return blocked ? "未找到" : r;
      }
      const std::string stripped = web::strip_html(page);
      if (stripped.empty()) return "未找到";
      const std::string cut = text::prefix(stripped, kResultChars);
      write_file("web_lookup_google.log",
                 "QUERY: " + query + "\nTEXT(" + std::to_string(text::length(stripped)) + " chars):\n" + cut + "\n",
                 false);
      return cut;
    }
    case Engine::Baidu: {
      const std::string stripped = web::strip_html(page);
      // The text is tested before it is cut, so a block word beyond the first kResultChars
      // characters still counts.
      if (stripped.empty() || baidu_blocked(stripped) || text::length(stripped) < 80) return "未找到";
      return text::prefix(stripped, kResultChars);
    }
  }
  return "未找到";
}

}  // namespace lookup

using namespace lookup;

bool WebLookup::ask(const std::string& title, const std::string& question) const {
  // Nobody to ask means no: nothing leaves the machine unconfirmed.
  return env_.confirm(title, question);
}

// The file gets the line in any case, the application's log only when there is an application.
void WebLookup::log_refusal(const std::string& line) const {
  write_file("web_lookup_fetch.log", "REFUSED: " + line + "\n", true);
  if (env_.app) env_.app->write_log("⚠️ web_lookup: " + line);
}

// Returns the page as UTF-8 text, or a message that tells why there is none; callers have to check
// for the message before they parse. `limit` counts characters, 0 meaning no limit. With `confirm`
// and a description the user is asked before the first request; searches pass false because
// execute() has already asked.
std::string WebLookup::fetch(const std::string& url, const std::string& description, bool confirm, std::size_t limit) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "无效 URL";
  if (confirm && !description.empty() &&
      !ask("确认网络请求", "AI 请求访问:\n" + text::prefix(description, 200) + "\n\n是否允许？"))
    return "用户拒绝了";
  net::HttpRequest req;
  req.url = url;
  req.headers = {
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Accept-Language: zh-CN,zh;q=0.9", "Accept: text/html,application/xhtml+xml,application/json"};
  // Redirects are followed here, one at a time: only to http and https, never into the
  // machine's or the office network's own addresses, and to another site only when the
  // user allows it (the question before the request named this site only).
  req.follow_redirects = false;
  req.timeout_seconds = kTimeoutSeconds;
  req.total_timeout_seconds = kTimeoutSeconds;
  // A character takes at most 4 bytes in any charset read here: the rest is never read.
  req.max_body_bytes = limit ? limit * 4 + 1024 : kUnlimitedBytes;
  req.truncate_body = true;
  const std::string short_url = text::prefix(url, 80);
  // The site the user has agreed to. It changes only after a yes to another site, so a redirect
  // back to the first site is then a new question.
  std::string allowed_host = net::url_host(url);
  net::HttpResponse res;
  // `hops` counts the redirects already followed: five are followed, which makes six requests at
  // most, and a sixth redirect ends the fetch.
  for (int hops = 0;; ++hops) {
    res = net::http_request(req);
    // A 3xx answer without a target is taken as the final answer, and its body is returned like
    // that of a 200.
    if (!res.answered || res.status < 300 || res.status >= 400 || res.redirect_url.empty()) break;
    const std::string next = res.redirect_url;
    const std::string shown = text::prefix(next, 200);
    if (hops == kMaxRedirects) {
      log_refusal("重定向次数过多: " + short_url);
      return "请求失败: 重定向次数过多";
    }
    // The scheme and address checks apply to each redirect, also within the same site, and come
    // before the question, so the user is not asked about a target that would be refused anyway.
    const std::string scheme = net::url_scheme(next);
    if (scheme != "http" && scheme != "https") {
      log_refusal("已拒绝重定向到非 http/https 地址: " + shown);
      return "请求失败: 已拒绝重定向到非 http/https 地址";
    }
    if (const std::string refusal = webapi::internal_address_refusal(next); !refusal.empty()) {
      log_refusal("已拒绝重定向到 " + shown + "（" + refusal + "）");
      return "请求失败: 已拒绝重定向到本机或内网地址（" + refusal + "）";
    }
    const std::string host = net::url_host(next);
    if (!webapi::same_site(allowed_host, host)) {
      if (!ask("确认网络请求", "网页要求跳转到另一个网站:\n" + shown + "\n\n是否允许？")) {
        log_refusal("用户拒绝了跳转到另一个网站: " + shown);
        return "用户拒绝了跳转到另一个网站: " + host;
      }
      allowed_host = host;
    }
    req.url = next;
  }
  if (!res.answered || res.status >= 400) {
    const std::string error = res.answered ? "HTTP " + std::to_string(res.status) : res.error;
    write_file("web_lookup_fetch.log", "FETCH FAIL: " + short_url + " error=" + error + "\n", true);
    return "请求失败: " + error;
  }
  // Converted before measuring, because the limit below counts characters and not bytes of the
  // page's own charset.
  std::string body = web::to_utf8(res.body, web::page_charset(res.content_type, res.body));
  write_file("web_lookup_fetch.log",
             "FETCH OK: " + short_url + " len=" + std::to_string(text::length(body)) +
                 " status=" + std::to_string(res.status) + "\n",
             true);
  if (limit && text::length(body) > limit) body = text::prefix(body, limit);
  return body;
}

// Gives the closing price of the target day, or the newest one without a target. nullopt means
// that no usable record came back, and the caller decides about the next source.
std::optional<std::string> WebLookup::try_kline_close(const std::string& code,
                                                      std::optional<std::chrono::year_month_day> target) {
  const std::string secid = std::string(shanghai(code) ? "1" : "0") + "." + code;
  // With a target the history ends on that day and has up to 60 records, so that earlier trading
  // days are at hand when the day itself has none. Without one the end lies far ahead and 10
  // records are enough.
  const std::string end = target ? compact(*target) : "20500101";
  const std::string lmt = target ? "60" : "10";
  const std::string url = settings()->lookup_kline_url + "/api/qt/stock/kline/get?secid=" + secid +
                          "&fields1=f1,f2,f3,f4,f5,f6&fields2=f51,f52,f53,f54,f55,f56,f57,f58,f59,f60,f61"
                          "&klt=101&fqt=0&end=" + end + "&lmt=" + lmt;
  // No character limit: JSON cut off in the middle would not parse.
  const std::string body = fetch(url, {}, false, 0);
  if (body.empty() || contains(body, "请求失败")) return std::nullopt;
  const Json j = parse_json(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const Json data = j.contains("data") && j["data"].is_object() ? j["data"] : Json::object();
  const std::string name = data.contains("name") && data["name"].is_string() ? text::trim(data["name"].get<std::string>()) : "";
  if (!data.contains("klines") || !data["klines"].is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& k : data["klines"]) {
    if (!k.is_string()) continue;
    // A record is one comma-separated text with the day in field 0 and the close in field 2:
    // "2024-03-01,10.00,10.50" gives 2024-03-01 and 10.50.
    const std::vector<std::string> parts = split(k.get<std::string>(), ',');
    if (parts.size() < 3) continue;
    const std::string day = text::trim(parts[0]), close = text::trim(parts[2]);
    if (!day.empty() && !close.empty()) records.emplace_back(day, close);
  }
  if (records.empty()) return std::nullopt;
  // The last record is the answer unless the target picks another one.
  auto chosen = records.back();
  std::string note;
  if (target) {
    const std::string t = iso(*target);
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first == t; });
    if (it != records.end()) {
      chosen = *it;
    } else {
      // Walks from the back and takes the first earlier day, which is the nearest one as long as
      // the records come in ascending order. For the target 2024-03-03 and records that end with
      // 2024-03-01, the latter is chosen and the note names the missing day.
      for (auto r = records.rbegin(); r != records.rend(); ++r) {
        if (r->first < t) {
          chosen = *r;
          break;
        }
      }
    }
    if (chosen.first != t) note = "（" + t + "无交易数据，取最近交易日）";
  }
  const std::string who = name.empty() ? code : name + "(" + code + ")";
  return who + " " + chosen.first + " 收盘价: " + chosen.second + " 元" + note + " (来源: 东方财富K线)";
}

std::optional<std::string> WebLookup::try_quote(const std::string& code) {
  const std::string url = settings()->lookup_quote_url + "/list=" + (shanghai(code) ? "sh" : "sz") + code;
  const std::string body = fetch(url, {}, false, 8000);
  if (body.empty() || contains(body, "请求失败")) return std::nullopt;
  // The values stand between =" and the next quote, separated by commas; the 2 skips those two
  // opening characters.
  const std::size_t eq = body.find("=\"");
  if (eq == std::string::npos) return std::nullopt;
  const std::size_t end = body.find('"', eq + 2);
  if (end == std::string::npos) return std::nullopt;
  const std::vector<std::string> parts = split(body.substr(eq + 2, end - eq - 2), ',');
  // Field 3 is read below. An empty quoted value splits into a single part and ends here too.
  if (parts.size() < 4) return std::nullopt;
  std::string name = text::trim(parts[0]);
  if (name.empty()) name = code;
  return name + "(" + code + ") 昨收:" + text::trim(parts[2]) + " 元 今开:" + text::trim(parts[1]) +
         " 元 现价:" + text::trim(parts[3]) + " 元 (来源: 新浪行情)";
}

std::optional<std::string> WebLookup::try_direct_answer(const std::string& query) {
  if (looks_like_ip_query(query)) {
    // A failed or odd answer does not end the function: the query can still hold a stock code and
    // goes on to the check below.
    const std::string body = fetch(settings()->lookup_ip_echo_url + "/?format=json", {}, false, 2000);
    if (!body.empty() && !contains(body, "请求失败")) {
      const Json j = parse_json(body);
      if (j.is_object() && j.contains("ip") && j["ip"].is_string()) {
        const std::string ip = text::trim(j["ip"].get<std::string>());
        // Anchored at both ends: only a bare dotted address is passed on, not an address inside
        // other text.
        static const Pattern shape = ascii_pattern(R"(\A\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\z)");
        if (shape.search(ip)) return "公网 IP: " + ip + " (来源: ipify)";
      }
    }
  }
  const auto code = extract_cn_stock_code(query);
  if (!code) return std::nullopt;
  bool close_word = false;
  // The same words as in looks_like_stock_close_query; with a word in only one of the two lists,
  // they would disagree on what a stock question is.
  for (const char* w : {"收盘", "收盘价", "昨收", "昨日", "昨天", "前天"}) close_word = close_word || contains(query, w);
  if (!close_word) return std::nullopt;
  const TargetDate target = extract_target_date(query, today_override ? *today_override : local_today());
  if (auto answer = try_kline_close(*code, target.date)) return answer;
  // The quote carries current values and no date, so it cannot answer for a day the user wrote
  // out. For a relative day or none it is accepted as a substitute.
  if (target.explicit_date) return std::nullopt;
  return try_quote(*code);
}

std::string WebLookup::execute(const Json& skill_data) {
  // The replace handler keeps dump() from throwing on text that is not valid UTF-8, which would
  // otherwise end the call before any work is done.
  write_file("web_lookup_debug.log", "skill_data=" + skill_data.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
             false);
  // A value that is missing or not a string reads as empty, and so does a request that is not an
  // object.
  const auto member = [&](const char* k) {
    const auto it = skill_data.is_object() ? skill_data.find(k) : skill_data.end();
    return skill_data.is_object() && it != skill_data.end() && it->is_string() ? text::trim(it->get<std::string>())
                                                                              : std::string();
  };
  std::string operation = member("operation");
  const std::string url = member("url");
  std::string query;
  for (const char* k : {"query", "keyword", "search"}) {
    query = member(k);
    if (!query.empty()) break;
  }
  // A query without an operation means a search, and it goes before a url given along with it.
  // With another operation the query is ignored and only the url counts.
  if (operation.empty() && !query.empty()) operation = "search";

  if (operation == "search" && !query.empty()) {
    // This one yes covers the engines and the direct sources below, which are all fetched without
    // a further question; only a redirect to another site asks again.
    if (!ask("确认网络搜索", "AI 请求搜索:\n" + text::prefix(query, 200) + "\n\n是否允许？")) return "用户拒绝了网络搜索";
    const auto truthy = [&](const char* k) {
      const auto it = skill_data.find(k);
      if (it == skill_data.end() || it->is_null()) return false;
      if (it->is_boolean()) return it->get<bool>();
      if (it->is_number()) return it->get<double>() != 0;
      // Text other than "" and "0" counts as true.
      if (it->is_string()) return !it->get<std::string>().empty() && it->get<std::string>() != "0";
      return !it->empty();
    };
    const bool search_only = truthy("search_only") || truthy("no_direct");
    const bool ip_mode = looks_like_ip_query(query);
    const bool stock_mode = looks_like_stock_close_query(query);
    for (const Engine e : engines_for(skill_data)) {
      const std::string page = fetch(engine_url(e, query), {}, false, engine_chars(e));
      // A refused redirect only drops this engine; the next one is still tried.
      if (page.empty() || contains(page, "请求失败") || contains(page, "用户拒绝")) continue;
      const std::string parsed = parse_search_result(e, page, query);
      bool useful = is_useful_parsed(e, parsed);
      // For these two kinds of question a page full of results is not enough: it must show an
      // address or a price, or the next engine gets its turn.
      if (useful && ip_mode) useful = find_ipv4(parsed).has_value();
      if (useful && stock_mode) useful = find_price(parsed).has_value();
      std::cerr << "[web_lookup] " << engine_name(e) << ": len=" << text::length(page)
                << ", parsed=" << (useful ? "OK" : "EMPTY") << std::endl;
      if (useful) return parsed;
    }
    std::cerr << "[web_lookup] ALL SOURCES FAILED for query: " << query << std::endl;
    // The caller can rule out the direct sources; the answer then comes from a search engine or
    // not at all.
    if (search_only) return "未找到相关信息";
    std::optional<std::string> answer;
    try {
      answer = try_direct_answer(query);
    } catch (const std::exception&) {
      // An exception from a direct source, for example while reading its answer, becomes "not
      // found" like any other miss.
      answer.reset();
    }
    return answer ? *answer : "未找到相关信息";
  }
  // The address serves as its own description, so the user sees in the question where the request
  // goes.
  if (!url.empty()) return fetch(url, url, true, 20000);
  return "缺少 url 或 query";
}

}  // namespace zelvo::skills
