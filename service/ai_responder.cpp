// Produces one answer per chat request, from a configured backend over HTTP or else from scripted
// regular expressions. The constructor compiles the whole script, even when a backend is
// configured, and reply() then only reads the compiled rules. A failed backend call throws and
// does not fall back to the rules; without a backend the first matching rule wins, and a fixed
// text answers when none matches. The define selects PCRE2's 8-bit functions and must come before
// pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "ai_responder.hpp"

#include "core/config.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "service_settings.hpp"

#include <pcre2.h>

#include <cstdlib>

namespace zelvo::service {

namespace {

// A plain pair without a destructor: copying it copies the pointer, so the vector may move its
// elements freely and only Rules frees the code.
struct Rule {
  pcre2_code* code = nullptr;
  std::string reply;
};

}  // namespace

// Owns the PCRE2 objects. As a finished member of AiResponder it is destroyed even when the
// constructor throws halfway through a script, so the patterns stored by then are freed.
struct AiResponder::Rules {
  std::vector<Rule> rules;
  pcre2_match_context* match_context = nullptr;
  ~Rules() {
    for (Rule& r : rules) pcre2_code_free(r.code);
    pcre2_match_context_free(match_context);
  }
};

AiBackendSettings AiBackendSettings::from_environment() {
  AiBackendSettings s;
  const ServiceSettings& env = service_settings();
  s.url = env.ai_url;
  s.key = env.ai_key;
  s.model = env.ai_model;
  return s;
}

AiResponder::AiResponder(AiBackendSettings backend, const std::filesystem::path& script)
    : backend_(std::move(backend)), rules_(std::make_unique<Rules>()) {
  rules_->match_context = pcre2_match_context_create(nullptr);
  // Both limits bound the backtracking of a costly pattern. Reaching one makes pcre2_match return
  // a negative code, which reply() treats as no match.
  pcre2_set_match_limit(rules_->match_context, 1000000);
  pcre2_set_depth_limit(rules_->match_context, 10000);
  if (script.empty()) return;
  const auto content = config::read_file(script);
  if (!content) throw std::runtime_error("无法读取 AI 脚本: " + script.string());
  const Json doc = parse_json(*content);
  if (!doc.is_array()) throw std::runtime_error("AI 脚本必须是 JSON 数组: " + script.string());
  for (const Json& item : doc) {
    // The checks run left to right: the const lookup item["match"] requires an existing key, so
    // contains() has to come before it.
    if (!item.is_object() || !item.contains("match") || !item["match"].is_string() ||
        !item.contains("reply") || !item["reply"].is_string())
      throw std::runtime_error("AI 脚本的每一项必须是 {\"match\": 文本, \"reply\": 文本}");
    const std::string pattern = item["match"].get<std::string>();
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so a pattern may contain a zero character. UTF makes it
    // match whole code points, and UCP extends classes such as \w and \d beyond ASCII.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw std::runtime_error("AI 脚本的正则表达式无效 \"" + pattern + "\": " +
                               reinterpret_cast<const char*>(msg));
    }
    // Script order is kept because it decides which rule wins: with "price" before "price list", a
    // message containing "price list" gets the first reply.
    rules_->rules.push_back({code, item["reply"].get<std::string>()});
  }
}

// Defined here because unique_ptr needs the complete Rules type to delete it, and the header only
// declares that type.
AiResponder::~AiResponder() = default;

std::size_t AiResponder::rule_count() const { return rules_->rules.size(); }

std::string AiResponder::reply(const AiRequest& request) {
  if (backend_.configured()) {
    // The order is the conversation's order: system prompt, earlier turns from oldest to newest,
    // then the current message.
    Json messages = Json::array();
    if (request.system_prompt) messages.push_back({{"role", "system"}, {"content", *request.system_prompt}});
    for (const ChatTurn& t : request.history) messages.push_back({{"role", t.role}, {"content", t.content}});
    // Without images the content stays a plain string; with images it becomes an array holding the
    // text part first and then one part per image.
    if (request.images.empty()) {
      messages.push_back({{"role", "user"}, {"content", request.message}});
    } else {
      Json parts = Json::array({{{"type", "text"}, {"text", request.message}}});
      for (const std::string& img : request.images)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", img}}}});
      messages.push_back({{"role", "user"}, {"content", parts}});
    }
    const Json payload{{"model", backend_.model}, {"messages", messages}};
    // Accepts a base address or the full one: "…/v1/" loses its slash and becomes
    // "…/v1/chat/completions", while an address already containing that path gets nothing
    // appended.
    std::string url = backend_.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!text::contains_ci(url, "/chat/completions")) url += "/chat/completions";

    zelvo::net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {"Content-Type: application/json"};
    if (!backend_.key.empty()) http.headers.push_back("Authorization: Bearer " + backend_.key);
    http.body = dump_compact(payload);
    http.connect_timeout_seconds = 20;
    http.timeout_seconds = 170;  // a model may think that long before its first byte
    http.total_timeout_seconds = 170;
    http.max_body_bytes = 32u << 20;
    http.abandoned = request.abandoned;
    const zelvo::net::HttpResponse res = zelvo::net::http_request(http);
    if (!res.answered) throw AiBackendError("AI 后端无法访问: " + res.error);
    const long status = res.status;
    const std::string& body = res.body;
    const Json answer = parse_json(text::make_valid_utf8(body));
    if (status >= 400) {
      // The start of the body serves as the detail unless the backend sent the usual error object,
      // whose message is then used instead.
      std::string detail = text::prefix(text::make_valid_utf8(body), 300);
      if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
          answer["error"].contains("message") && answer["error"]["message"].is_string())
        detail = answer["error"]["message"].get<std::string>();
      throw AiBackendError("AI 后端返回 HTTP " + std::to_string(status) + ": " + detail);
    }
    // at() throws on a missing key, an empty choices array or a wrong type; the empty handler lets
    // all of these reach the format error below. A null content is a valid empty answer, but
    // content of another type, such as an array, is refused.
    try {
      const Json& content = answer.at("choices").at(0).at("message").at("content");
      if (content.is_string()) return content.get<std::string>();
      if (content.is_null()) return "";
    } catch (const std::exception&) {
    }
    throw AiBackendError("AI 后端的回答格式无法识别");
  }

  for (const Rule& r : rules_->rules) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(r.code, nullptr);
    // The search is unanchored, so a pattern matches anywhere in the message unless it uses
    // anchors itself. Errors are negative like a plain mismatch, for example when the message is
    // not valid UTF-8, and the next rule is tried.
    const int rc = pcre2_match(r.code, reinterpret_cast<PCRE2_SPTR>(request.message.data()),
                               request.message.size(), 0, 0, md, rules_->match_context);
    pcre2_match_data_free(md);
    if (rc >= 0) return r.reply;
  }
  return NO_AI_BACKEND_REPLY;
}

}  // namespace zelvo::service
