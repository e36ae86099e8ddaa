#pragma once
// Every ZELVO_… environment setting of the client, read once with its default. The rest
// of the code asks `settings()` instead of the environment; the README's settings table
// lists the same names and defaults.
//
// Values are trimmed; a variable that is set but empty counts as not set, except where a
// field says otherwise.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {

struct Settings {
  // Folders (see Paths::detect).
  std::string data_dir;      // ZELVO_DATA_DIR
  std::string appdata;       // APPDATA: the data folder is $APPDATA/Zelvo when ZELVO_DATA_DIR is not set
  std::string resource_dir;  // ZELVO_RESOURCE_DIR

  // Service connection.
  std::string webapi_url = "http://127.0.0.1:5208";  // ZELVO_WEBAPI_URL (set but empty stays empty)
  std::string webapi_public_key;                      // ZELVO_WEBAPI_PUBLIC_KEY
  std::string webapi_secret_key;                      // ZELVO_WEBAPI_SECRET_KEY
  std::string webapi_user_name;                       // ZELVO_WEBAPI_USER_NAME
  std::string webapi_error_log;                       // ZELVO_WEBAPI_ERROR_LOG (default: data folder)
  std::string token;                                  // ZELVO_TOKEN (zelvo-cli agent and plan)
  // ZELVO_ALLOW_INSECURE_HTTP=1: plain http:// and ws:// to hosts outside the loopback range
  // are allowed (tokens and passwords then travel unencrypted).
  bool allow_insecure_http = false;

  // Updates.
  std::string update_dir;  // ZELVO_UPDATE_DIR (default $TMPDIR/ZelvoUpdate-<uid>)

  // The automation browser.
  std::string chrome_path;     // ZELVO_CHROME_PATH (default: google-chrome, chromium on PATH)
  std::string chrome_profile;  // ZELVO_CHROME_PROFILE (default: AutomationProfile in the data folder)
  int chrome_debug_port = 9222;  // ZELVO_CHROME_DEBUG_PORT (1..65535, else the default)

  // The VUR portal.
  std::string vur_login_url = "https://vur.zelvo.cn/login";  // ZELVO_VUR_LOGIN_URL
  std::string vur_domain = "vur.zelvo.cn";                   // ZELVO_VUR_DOMAIN

  // The deep_search step.
  std::string search_url = "https://www.google.com";                   // ZELVO_SEARCH_URL
  std::vector<std::string> search_filters = {"google.com", "youtube.com"};  // ZELVO_SEARCH_FILTERS (set but empty: none)

  // The web_lookup skill's outside services (scheme and host; the skill adds path and query).
  std::string lookup_ddg_html_url = "https://html.duckduckgo.com";  // ZELVO_LOOKUP_DDG_HTML_URL
  std::string lookup_ddg_api_url = "https://api.duckduckgo.com";    // ZELVO_LOOKUP_DDG_API_URL
  std::string lookup_google_url = "https://www.google.com";         // ZELVO_LOOKUP_GOOGLE_URL
  std::string lookup_baidu_url = "https://www.baidu.com";           // ZELVO_LOOKUP_BAIDU_URL
  std::string lookup_ip_echo_url = "https://api.ipify.org";         // ZELVO_LOOKUP_IP_ECHO_URL
  std::string lookup_kline_url = "https://push2his.eastmoney.com";  // ZELVO_LOOKUP_KLINE_URL
  std::string lookup_quote_url = "https://hq.sinajs.cn";            // ZELVO_LOOKUP_QUOTE_URL

  // Links of deep_search and redirects of web_lookup that lead to loopback, private,
  // link-local or unspecified addresses are refused unless ZELVO_ALLOW_PRIVATE_ADDRESSES=1.
  bool allow_private_addresses = false;

  // The AI assistant. A reply longer than this many bytes is refused before it is parsed.
  std::size_t ai_reply_max_bytes = 2u << 20;  // ZELVO_AI_REPLY_MAX_BYTES (at least 1)
  // The budget of a one-off run of AI-written steps: steps executed (jumps included) and
  // seconds; reaching either stops the run.
  std::size_t ai_run_max_steps = 1000;  // ZELVO_AI_RUN_MAX_STEPS (at least 1)
  double ai_run_max_seconds = 900;      // ZELVO_AI_RUN_MAX_SECONDS (more than 0)

  // The chat's voice button on desktops without Windows voice typing: the dictation program
  // and its arguments, split at blanks ('…' and "…" keep blanks inside one argument). It is
  // started without a shell once the input box has the focus; empty: voice input unavailable.
  std::vector<std::string> dictation_command;  // ZELVO_DICTATION_COMMAND

  // Office files (templates): the most one part, and all parts read from one file together,
  // may inflate to, in MiB; a file beyond it is refused before anything is allocated.
  long long ooxml_max_part_mb = 512;      // ZELVO_OOXML_MAX_PART_MB (whole number > 0, else the default)
  long long ooxml_max_package_mb = 2048;  // ZELVO_OOXML_MAX_PACKAGE_MB (whole number > 0, else the default)

  // The run history (history.db in the data folder): runs kept and the total size of the
  // pictures of failed steps kept; the oldest go first. 0 or less: no limit.
  int history_max_runs = 10000;         // ZELVO_HISTORY_MAX_RUNS
  long long history_max_picture_mb = 500;  // ZELVO_HISTORY_MAX_PICTURE_MB

  // Background work: the worker threads of the application's pool, and how long the
  // application's shutdown waits for the jobs still running, in milliseconds.
  int work_threads = 4;              // ZELVO_WORK_THREADS (1..64, else the default)
  int shutdown_wait_ms = 3000;       // ZELVO_SHUTDOWN_WAIT_MS (0..600000, else the default)
  // ZELVO_DEBUG_LOG=1: debug lines (exceptions passed over on purpose) go to standard error.
  bool debug_log = false;

  // Reads the environment now.
  static Settings from_environment();
};

// The process's settings, read from the environment at first use.
std::shared_ptr<const Settings> settings();

// Reads the environment again (tests and programs that change their own environment).
void reload_settings();

}  // namespace zelvo
