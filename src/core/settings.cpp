/*
 * Builds the process's settings by laying environment variables over the defaults of the struct.
 * Values that do not convert or fall outside their range mostly leave the default in place, while
 * the history limits are clamped instead. The result is published as an immutable snapshot behind
 * an atomic shared pointer, created by the first reader and replaced as a whole on reload, so
 * readers need no lock.
 */
#include "core/settings.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>

namespace zelvo {

namespace {

// Keeps unset (nullopt) apart from set but empty (an empty string), because some settings treat
// the two differently.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return text::trim(v);
}

void read_text(const char* name, std::string& field) {
  if (auto v = env(name); v && !v->empty()) field = *v;
}

// Any other text, the empty one included, counts as false, so a switch that is set to an unknown
// word is turned off.
bool truthy(const std::string& v) {
  const std::string l = text::lower(v);
  return l == "1" || l == "true" || l == "yes" || l == "on";
}

// Words separated by blanks; single or double quotes keep blanks inside a word (the quotes
// themselves are dropped). No other shell syntax: the words become the program's arguments.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      // An opening quote starts a word even if nothing follows inside it, so "" yields an empty
      // argument. Quotes may also sit within a word: a"b c"d becomes ab cd.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it to push it. An unclosed quote ends here too, with the rest
  // of the line in its word.
  if (in_word) words.push_back(word);
  return words;
}

// The function-local static is built on first use, so settings() also works during the start-up of
// other static objects.
std::atomic<std::shared_ptr<const Settings>>& holder() {
  static std::atomic<std::shared_ptr<const Settings>> current;
  return current;
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  read_text("ZELVO_DATA_DIR", s.data_dir);
  read_text("APPDATA", s.appdata);
  read_text("ZELVO_RESOURCE_DIR", s.resource_dir);

  // Assigned directly, since read_text would skip an empty value and keep the default address.
  if (auto v = env("ZELVO_WEBAPI_URL")) s.webapi_url = *v;
  read_text("ZELVO_WEBAPI_PUBLIC_KEY", s.webapi_public_key);
  read_text("ZELVO_WEBAPI_SECRET_KEY", s.webapi_secret_key);
  read_text("ZELVO_WEBAPI_USER_NAME", s.webapi_user_name);
  read_text("ZELVO_WEBAPI_ERROR_LOG", s.webapi_error_log);
  read_text("ZELVO_TOKEN", s.token);
  if (auto v = env("ZELVO_ALLOW_INSECURE_HTTP")) s.allow_insecure_http = truthy(*v);

  read_text("ZELVO_UPDATE_DIR", s.update_dir);

  read_text("ZELVO_CHROME_PATH", s.chrome_path);
  read_text("ZELVO_CHROME_PROFILE", s.chrome_profile);
  if (auto v = env("ZELVO_CHROME_DEBUG_PORT")) {
    if (auto port = text::py_int(*v); port && *port > 0 && *port < 65536) s.chrome_debug_port = static_cast<int>(*port);
  }

  read_text("ZELVO_VUR_LOGIN_URL", s.vur_login_url);
  read_text("ZELVO_VUR_DOMAIN", s.vur_domain);

  read_text("ZELVO_SEARCH_URL", s.search_url);
  read_text("ZELVO_LOOKUP_DDG_HTML_URL", s.lookup_ddg_html_url);
  read_text("ZELVO_LOOKUP_DDG_API_URL", s.lookup_ddg_api_url);
  read_text("ZELVO_LOOKUP_GOOGLE_URL", s.lookup_google_url);
  read_text("ZELVO_LOOKUP_BAIDU_URL", s.lookup_baidu_url);
  read_text("ZELVO_LOOKUP_IP_ECHO_URL", s.lookup_ip_echo_url);
  read_text("ZELVO_LOOKUP_KLINE_URL", s.lookup_kline_url);
  read_text("ZELVO_LOOKUP_QUOTE_URL", s.lookup_quote_url);
  if (auto v = env("ZELVO_ALLOW_PRIVATE_ADDRESSES")) s.allow_private_addresses = truthy(*v);
  if (auto v = env("ZELVO_AI_REPLY_MAX_BYTES")) {
    if (auto n = text::py_int(*v); n && *n > 0) s.ai_reply_max_bytes = static_cast<std::size_t>(*n);
  }
  if (auto v = env("ZELVO_AI_RUN_MAX_STEPS")) {
    if (auto n = text::py_int(*v); n && *n > 0) s.ai_run_max_steps = static_cast<std::size_t>(*n);
  }
  if (auto v = env("ZELVO_AI_RUN_MAX_SECONDS")) {
    // The comparisons also reject nan, which fails both, and infinity, which fails the upper one.
    if (auto n = text::py_float_parse(*v); n && *n > 0 && *n < 1e9) s.ai_run_max_seconds = *n;
  }
  if (auto v = env("ZELVO_HISTORY_MAX_RUNS")) {
    // Clamped before the narrowing to int: -7 becomes -1, and 0 stays 0, both meaning no limit.
    if (auto n = text::py_int(*v)) s.history_max_runs = static_cast<int>(std::clamp<long long>(*n, -1, 100000000));
  }
  if (auto v = env("ZELVO_HISTORY_MAX_PICTURE_MB")) {
    if (auto n = text::py_int(*v)) s.history_max_picture_mb = std::clamp<long long>(*n, -1, 100000000);
  }
  if (auto v = env("ZELVO_WORK_THREADS")) {
    // Out-of-range values are ignored, not clamped: 100 leaves the default of 4 threads.
    if (auto n = text::py_int(*v); n && *n >= 1 && *n <= 64) s.work_threads = static_cast<int>(*n);
  }
  if (auto v = env("ZELVO_SHUTDOWN_WAIT_MS")) {
    if (auto n = text::py_int(*v); n && *n >= 0 && *n <= 600000) s.shutdown_wait_ms = static_cast<int>(*n);
  }
  if (auto v = env("ZELVO_DEBUG_LOG")) s.debug_log = truthy(*v);
  if (auto v = env("ZELVO_DICTATION_COMMAND")) s.dictation_command = split_words(*v);
  for (auto [name, field] : {std::pair{"ZELVO_OOXML_MAX_PART_MB", &s.ooxml_max_part_mb},
                             std::pair{"ZELVO_OOXML_MAX_PACKAGE_MB", &s.ooxml_max_package_mb}}) {
    // Below 2^40 MiB a size is under 2^60 bytes, which still fits a signed 64-bit number.
    if (auto v = env(name))
      if (auto n = text::py_int(*v); n && *n > 0 && *n < (1LL << 40)) *field = static_cast<long long>(*n);
  }
  if (auto v = env("ZELVO_SEARCH_FILTERS")) {
    // The defaults go first, so an empty variable leaves no filters. Blank parts are dropped:
    // "a.com, ,b.com" gives two entries.
    s.search_filters.clear();
    std::stringstream in{*v};
    std::string part;
    while (std::getline(in, part, ',')) {
      part = text::trim(part);
      if (!part.empty()) s.search_filters.push_back(part);
    }
  }
  return s;
}

std::shared_ptr<const Settings> settings() {
  auto current = holder().load();
  if (current) return current;
  std::shared_ptr<const Settings> fresh = std::make_shared<const Settings>(Settings::from_environment());
  // Two first readers may race; both read the same environment, the first one stays.
  std::shared_ptr<const Settings> expected;
  if (holder().compare_exchange_strong(expected, fresh)) return fresh;
  // A failed exchange has loaded the winner's pointer into expected, so racing first readers share
  // one object.
  return expected;
}

// Readers that hold the previous pointer keep that snapshot alive and unchanged; only later calls
// to settings() see the new one.
void reload_settings() { holder().store(std::make_shared<const Settings>(Settings::from_environment())); }

}  // namespace zelvo
