#pragma once
// The `deep_search` step: searches the web in the automation browser, reads the first
// result pages in new tabs and sends their texts to the service as a result message.
#include "core/json.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::engine {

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
// containing a skipped domain, no repeats, at most 12.
std::vector<std::string> pick_result_links(const Json& addresses, const std::vector<std::string>& skipped_domains);
// Runs of blanks and tabs become one blank, lines are trimmed, empty lines dropped.
std::string clean_page_text(std::string_view text);
// At most 8000 characters; a longer text keeps its first 8000 and gets "…".
std::string cut_page_text(const std::string& text);

StepResult deep_search_step(StepContext& ctx, const DeepSearchSettings& settings);

}  // namespace zelvo::engine
