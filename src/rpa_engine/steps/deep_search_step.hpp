#pragma once
// The `deep_search` step: searches the web in the automation browser, reads the first
// result pages in new tabs and sends their texts to the service as a result message.
#include "core/json.hpp"
#include "rpa_engine/engine/page_access.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::rpa_engine {

struct DeepSearchSettings {
  // Scheme and host (and port) of the search engine; "/search?q=" and the words follow.
  std::string engine_url = "https://www.google.com";
  // Result links whose address contains one of these are skipped (the engine's own
  // pages and the video site).
  std::vector<std::string> skipped_domains = {"google.com", "youtube.com"};
  std::chrono::milliseconds page_timeout{15000};   // per navigation
  std::chrono::milliseconds results_wait{2000};    // after the results page loaded
  std::chrono::milliseconds page_wait{1500};       // after each result page loaded

  // ZELVO_SEARCH_URL (the engine address), ZELVO_SEARCH_FILTERS (skipped domains,
  // separated by commas; set but empty skips none); defaults as above.
  static DeepSearchSettings from_environment();
};

inline constexpr std::size_t kDeepSearchMaxLinks = 12;       // links collected at most
inline constexpr std::size_t kDeepSearchMaxPageChars = 8000;  // characters kept per page
inline constexpr long long kDeepSearchDefaultPages = 5;

// The results page address: engine_url + "/search?q=" + the words percent-encoded as UTF-8.
std::string search_address(const DeepSearchSettings& settings, std::string_view words);
// The result links from the page's link addresses in document order: no empty ones, none
// containing a skipped domain, no repeats, none that `accept` (when given) refuses, at most 12.
std::vector<std::string> pick_result_links(const Json& addresses, const std::vector<std::string>& skipped_domains,
                                           const std::function<bool(const std::string&)>& accept = {});
// Runs of blanks and tabs become one blank, lines are trimmed, empty lines dropped.
std::string clean_page_text(std::string_view text);
// At most `max_chars` characters; a longer text keeps its first max_chars and gets "…".
std::string cut_page_text(const std::string& text, std::size_t max_chars = kDeepSearchMaxPageChars);

// One result page read: its place in the link list (from 1), address and cleaned text.
struct SearchPage {
  std::size_t source = 0;
  std::string url;
  std::string text;
};
struct SearchReading {
  std::vector<std::string> links;
  std::vector<SearchPage> pages;
};
struct SearchHooks {
  std::function<void(double seconds)> sleep;  // the fixed waits
  std::function<bool()> stopped;              // true: read no further page
  std::function<void(std::size_t links)> links_found;
  std::function<void(std::size_t source, std::size_t chars)> page_read;
  std::function<void(std::size_t source, const std::string& error)> page_failed;
  // A link of the results page that is not opened, and why.
  std::function<void(const std::string& url, const std::string& reason)> link_refused;
};
// Opens the results page in a new tab, collects the result links, closes the tab, then
// reads the first `pages` links in new tabs of their own, each closed afterwards. A page
// that fails is reported and skipped. Links that lead to loopback, private, link-local or
// unspecified addresses are never opened, and a page that ends up at one is not read
// (webapi::internal_address_refusal; ZELVO_ALLOW_PRIVATE_ADDRESSES allows them). Failures
// before the result pages throw, with the search tab closed.
SearchReading read_search_results(TabOpener& opener, const DeepSearchSettings& settings, std::string_view words,
                                  std::size_t pages, std::size_t max_page_chars, const SearchHooks& hooks);

StepResult deep_search_step(StepContext& ctx, const DeepSearchSettings& settings);

}  // namespace zelvo::rpa_engine
