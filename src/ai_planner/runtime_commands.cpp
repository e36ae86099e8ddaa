/*
 * Answers short browser requests with ready-made system_command objects, so that no AI call is
 * needed. The matcher combines the site named in the request with the recent context passed in,
 * picks the first rule that fits and hands over to a builder; null means no rule applied. The
 * builders only describe a command and execute nothing. A separate check recognizes AI skill calls
 * that amount to starting Chrome.
 */
#include "ai_planner/runtime_commands.hpp"

#include "ai_planner/request_text.hpp"
#include "core/text.hpp"

namespace zelvo::ai_planner {

namespace {

Json text_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const std::string& s : v) out.push_back(s);
  return out;
}

Json system_command(const std::string& thoughts, const std::string& command, Json args) {
  Json r = {{"thoughts", thoughts}, {"type", "system_command"}, {"command", command}};
  // Null args leave the key out altogether, as for launch_chrome.
  if (!args.is_null()) r["args"] = std::move(args);
  return r;
}

// A value that is not a string becomes empty text, which matches none of the names or phrases
// compared with it.
std::string lower_trimmed(const Json& v) { return v.is_string() ? text::lower(text::trim(v.get<std::string>())) : ""; }

}  // namespace

Json build_click_shortcut_result(const std::string& label, const std::optional<SiteProfile>& profile) {
  Json args = {{"label", label}, {"site_label", profile ? profile->label : label}};
  // The URL keys are added only when the profile has a value, so their presence means there is
  // something to use.
  if (profile && !profile->open_url.empty()) args["fallback_url"] = profile->open_url;
  if (profile && !profile->url_contains.empty()) args["url_contains"] = profile->url_contains;
  return system_command("The user wants the \"" + label +
                            "\" shortcut clicked in Chrome, so I should use the built-in runtime command for Chrome "
                            "new-tab shortcuts.",
                        "click_chrome_shortcut", std::move(args));
}

Json build_open_site_result(const std::optional<SiteProfile>& profile) {
  const std::string label = profile ? profile->label : "目标网站";
  Json args = {{"url", profile ? profile->open_url : ""}, {"display_name", label}, {"site_label", label}};
  if (profile && !profile->url_contains.empty()) args["url_contains"] = profile->url_contains;
  return system_command("The user wants to open " + label +
                            " right now, so I should open its URL directly in automation Chrome.",
                        "open_url_in_chrome", std::move(args));
}

Json build_login_site_result(const std::optional<SiteProfile>& profile) {
  const std::string label = profile ? profile->label : "目标网站";
  std::string login_url;
  // A site without a login page of its own starts the login from its normal address.
  if (profile) login_url = !profile->login_url.empty() ? profile->login_url : profile->open_url;
  // Without a profile these keys are still present with empty values, so the shape of the args
  // stays the same; url_contains alone is optional.
  Json args = {{"label", label},
               {"site_label", label},
               {"login_url", login_url},
               {"username_selector", profile ? profile->username_selector : ""},
               {"password_selector", profile ? profile->password_selector : ""},
               {"submit_selectors", profile ? text_list(profile->submit_selectors) : Json::array()},
               {"submit_texts", profile ? text_list(profile->submit_texts) : Json::array()},
               {"entry_texts", profile ? text_list(profile->entry_texts) : Json::array()}};
  if (profile && !profile->url_contains.empty()) args["url_contains"] = profile->url_contains;
  return system_command("The user wants to log into " + label +
                            ", so I should run the built-in site login flow instead of only opening the site.",
                        "login_site_in_chrome", std::move(args));
}

Json build_launch_chrome_result() {
  return system_command("The user wants to open Chrome right now, so I should use the dedicated runtime browser launcher.",
                        "launch_chrome", nullptr);
}

// The rules run from specific to general and the first match wins: login, named shortcut, shortcut
// in a recently used Chrome, opening a known site, plain Chrome launch.
Json match_builtin_runtime_command(std::string_view request, const RuntimeContext& context) {
  // A request to save a workflow may name a site or Chrome as part of its steps, so it must not
  // trigger an immediate command.
  if (explicitly_requests_workflow_save(request)) return nullptr;
  const std::optional<SiteProfile> profile = find_site_profile(request);
  const bool navigation = contains_site_navigation_intent(request);
  const bool exact = profile && is_exact_site_reference(request, *profile);

  if (contains_login_intent(request)) {
    // A site named in the request outranks the remembered one, so a bare login request applies to
    // the site in use. With no address to go to, the later rules still get their turn.
    const std::optional<SiteProfile> site = profile ? profile : context.recent_site;
    if (site && (!site->login_url.empty() || !site->open_url.empty())) return build_login_site_result(site);
  }
  if (const std::string label = extract_explicit_shortcut_label(request); !label.empty()) {
    // The profile matching the label itself is preferred to the one found in the whole request,
    // and its own label then replaces the user's wording.
    std::optional<SiteProfile> p = find_site_profile(label);
    if (!p) p = profile;
    return build_click_shortcut_result(p ? p->label : label, p);
  }
  if (context.recent_chrome) {
    std::string label = extract_contextual_site_label(request);
    // exact is true only if a profile was found, so the dereference is valid.
    if (label.empty() && exact) label = profile->label;
    const std::string n = normalize_request_text(label);
    // Chrome itself is not a shortcut: "Google Chrome" normalizes to "googlechrome" and is left
    // for the launch rule below.
    if (!label.empty() && n != "chrome" && n != "googlechrome") {
      return build_click_shortcut_result(label, profile ? profile : find_site_profile(label));
    }
  }
  // Merely mentioning a known site is not enough; the request needs a navigation word or has to be
  // the site reference itself.
  if (profile && (navigation || exact)) return build_open_site_result(profile);
  if (contains_chrome_request(request)) return build_launch_chrome_result();
  return nullptr;
}

bool should_redirect_to_launch_chrome(const Json& result) {
  // Comparing Json values lets members that are missing or of another type fail the test without
  // an exception.
  if (!result.is_object() || result.value("type", Json()) != "execute_skill") return false;
  if (result.value("skill_name", Json()) != "computer_operator") return false;
  const Json data = result.value("skill_data", Json());
  if (!data.is_object()) return false;
  Json steps = data.value("steps", Json());
  if (steps.is_object()) steps = Json::array({steps});
  // Only a single step can count as a plain launch, since a longer list does further work. Other
  // lists are still judged by the instruction text below.
  if (steps.is_array() && steps.size() == 1 && steps[0].is_object()) {
    const std::string action = lower_trimmed(steps[0].value("action", Json()));
    Json app = steps[0].value("app", Json());
    // The program may be named under "app" or, when that is empty or not text, under "command".
    if (!app.is_string() || app.get<std::string>().empty()) app = steps[0].value("command", Json());
    const std::string app_name = lower_trimmed(app);
    const bool launch = action == "open" || action == "launch" || action == "open_app" || action == "launch_app";
    const bool chrome = app_name == "chrome.exe" || app_name == "google-chrome" || app_name == "chrome" ||
                        app_name == "googlechrome" || app_name == "google chrome";
    if (launch && chrome) return true;
  }
  // This text keeps its inner spaces, unlike the normalized request text, so the phrases here are
  // written with them. A phrase may stand anywhere in the instruction.
  const std::string instruction = lower_trimmed(data.value("instruction", Json()));
  return contains_any(instruction, {"打开chrome", "启动chrome", "打开 google chrome", "启动 google chrome", "open chrome",
                                    "launch chrome"});
}

}  // namespace zelvo::ai_planner
