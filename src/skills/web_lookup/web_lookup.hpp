#pragma once
// The web lookup skill: fetches one URL, or searches several search engines' plain result
// pages in turn and returns the first useful result list; when all fail it can answer an
// IP-address or A-share closing-price question from public data services. Every request
// the user starts is confirmed first. Addresses of the outside services are settings.
#include "skills/skill.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::skills {

namespace lookup {

enum class Engine { DuckDuckGoHtml, DuckDuckGoApi, Google, Baidu };
std::string engine_name(Engine e);
// The engines the request names (`engines` or `engine`: a key or a list of keys), or the
// default order DuckDuckGo HTML, Baidu, Google.
std::vector<Engine> engines_for(const Json& skill_data);
std::string engine_url(Engine e, const std::string& query);
std::size_t engine_chars(Engine e);

bool looks_like_ip_query(const std::string& query);
std::optional<std::string> find_ipv4(const std::string& text);
bool looks_like_stock_close_query(const std::string& query);
std::optional<std::string> find_price(const std::string& text);
std::optional<std::string> extract_cn_stock_code(const std::string& query);
std::optional<std::chrono::year_month_day> extract_explicit_date(const std::string& query);
struct TargetDate {
  std::optional<std::chrono::year_month_day> date;
  bool explicit_date = false;
};
TargetDate extract_target_date(const std::string& query, std::chrono::year_month_day today);

bool is_useful_parsed(Engine e, const std::string& parsed);
bool looks_like_google_access_prompt(const std::string& text);
std::string parse_duckduckgo_html(const std::string& page);
std::string parse_google_html(const std::string& page);
// query is used for the Google log only.
std::string parse_search_result(Engine e, const std::string& page, const std::string& query);

}  // namespace lookup

class WebLookup : public Skill {
 public:
  WebLookup() = default;
  explicit WebLookup(const SkillEnv& env) : env_(env) {}
  std::string execute(const Json& skill_data) override;
  std::string name() const override { return "web_lookup"; }

  // The page text, cut to `limit` characters (0: no cut), or a failure text.
  std::string fetch(const std::string& url, const std::string& description = {}, bool ask = true,
                    std::size_t limit = 15000);
  std::optional<std::string> try_direct_answer(const std::string& query);
  std::optional<std::string> try_kline_close(const std::string& code,
                                             std::optional<std::chrono::year_month_day> target);
  std::optional<std::string> try_quote(const std::string& code);

  // Today's local date; tests set another.
  std::optional<std::chrono::year_month_day> today_override;

 private:
  bool ask(const std::string& title, const std::string& text) const;
  // A refused redirect: into the fetch log and, with an application, its log.
  void log_refusal(const std::string& line) const;
  SkillEnv env_;
};

}  // namespace zelvo::skills
