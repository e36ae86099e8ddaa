// Pure rules of the web API client: URL building, error texts, install plans, trusted sources.
#include "core/settings.hpp"
#include "webapi/address_policy.hpp"
#include "webapi/auth_service.hpp"
#include "net/http_client.hpp"
#include "webapi/updater.hpp"
#include "webapi/webapi_auth.hpp"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::webapi;
using namespace zelvo::net;

namespace {

// Fills in only the address and the endpoint table, so the URL cases built with it do not depend
// on environment variables. The table may be an object that maps names to paths, or any other JSON
// value, which the cases below use to try prefixes and wrong types.
WebApiSettings settings(std::string url, Json table = default_interface_table()) {
  WebApiSettings s;
  s.url = std::move(url);
  s.interface = std::move(table);
  return s;
}

TEST(BuildInterfaceUrl, JoinsWithExactlyOneSlash) {
  struct Case {
    std::string base;
    Json table;
    std::string name;
    std::string expected;
  } cases[] = {
      {"http://h:1", default_interface_table(), "login", "http://h:1/api/auth/login"},
      {"  https://svc.example.com//  ", default_interface_table(), "ai_chat", "https://svc.example.com/api/ai/chat"},
      {"http://h", Json{{"x", "///a/b"}}, "x", "http://h/a/b"},
      {"http://h", Json{{"x", "  a  "}}, "x", "http://h/a"},
      {"http://h/", "/api/", "login", "http://h/api/login"},
      {"http://h", "api", "register", "http://h/api/register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.base);
    EXPECT_EQ(_build_interface_url(settings(c.base, c.table), c.name), c.expected);
  }
}

// An absent entry, an empty path and a null path all count as not configured and share one text. A
// blank prefix string has its own text, and a table that is neither object nor string is refused
// by type.
TEST(BuildInterfaceUrl, ConfigurationErrorsCarryTheirTexts) {
  struct Case {
    std::string base;
    Json table;
    std::string name;
    std::string message;
  } cases[] = {
      {"   ", default_interface_table(), "login", "WEBAPI_URL 未配置，请在 config 中设置 WEBAPI_URL。"},
      {"http://h", default_interface_table(), "nope", "WEBAPI_INTERFACE 未配置接口：'nope'。"},
      {"http://h", Json{{"x", ""}}, "x", "WEBAPI_INTERFACE 未配置接口：'x'。"},
      {"http://h", Json{{"x", nullptr}}, "x", "WEBAPI_INTERFACE 未配置接口：'x'。"},
      {"http://h", " ", "login", "WEBAPI_INTERFACE 未配置接口前缀。"},
      {"http://h", Json::array({"a"}), "login", "WEBAPI_INTERFACE 配置错误：需要 dict 或 str。"},
      {"http://h", 5, "login", "WEBAPI_INTERFACE 配置错误：需要 dict 或 str。"},
  };
  for (const Case& c : cases) {
    // The text is compared as well as the type, hence the try block. ADD_FAILURE covers the case
    // where nothing is thrown, which would otherwise pass unnoticed.
    try {
      _build_interface_url(settings(c.base, c.table), c.name);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const WebApiCallError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // not required: a missing endpoint is absent, not an error
  EXPECT_FALSE(_build_interface_url(settings("http://h"), "nope", false).has_value());
  // The false argument excuses a missing endpoint only. An empty address still throws, even though
  // "nope" is missing from the table too.
  EXPECT_THROW(_build_interface_url(settings(""), "nope", false), WebApiCallError);
}

// The overload without a settings argument reads the process-wide settings, so each change of the
// variable needs a reload before it shows. The last line puts the default back for the tests that
// follow.
TEST(BuildInterfaceUrl, DefaultServiceAddress) {
  (unsetenv("ZELVO_WEBAPI_URL"), zelvo::reload_settings());
  EXPECT_EQ(_build_interface_url("login"), "http://127.0.0.1:5208/api/auth/login");
  (setenv("ZELVO_WEBAPI_URL", "https://zelvo.example.cn", 1), zelvo::reload_settings());
  EXPECT_EQ(_build_interface_url("client_online"), "https://zelvo.example.cn/api/client/online");
  // Here the path is given outright, with no endpoint name to look up, and is joined to the same
  // configured address.
  EXPECT_EQ(service_url("/api/tenant/employees/list"), "https://zelvo.example.cn/api/tenant/employees/list");
  (setenv("ZELVO_WEBAPI_URL", "", 1), zelvo::reload_settings());  // set but empty: a configuration error, not the default
  EXPECT_THROW(_build_interface_url("login"), WebApiCallError);
  (unsetenv("ZELVO_WEBAPI_URL"), zelvo::reload_settings());
}

// An envelope that is not an object gives the generic text. Inside data, "message" goes before
// "msg" and "detail" before "reason"; empty strings are passed over and a number is turned into
// text. With nothing usable there, the HTTP status is reported, and a status of null or 0 leaves
// the number out. A list as data is not searched.
TEST(ExtractErrorMessage, FirstRuleThatApplies) {
  struct Case {
    Json envelope;
    std::string text;
  } cases[] = {
      {Json::array(), "未知错误"},
      {"text", "未知错误"},
      {Json{{"ok", false}, {"status", nullptr}, {"data", Json::object()}, {"error", "Connection refused"}},
       "Connection refused"},
      {Json{{"status", 400}, {"data", {{"msg", "m"}, {"message", "first"}}}}, "first"},
      {Json{{"status", 400}, {"data", {{"message", ""}, {"msg", "second"}}}}, "second"},
      {Json{{"status", 400}, {"data", {{"reason", "r"}, {"detail", "d"}}}}, "d"},
      {Json{{"status", 400}, {"data", {{"reason", 7}}}}, "7"},
      {Json{{"status", 400}, {"data", Json::array({{{"message", "in a list"}}})}}, "请求失败（HTTP 400）"},
      {Json{{"status", 502}, {"data", Json::object()}}, "请求失败（HTTP 502）"},
      {Json{{"status", nullptr}, {"data", Json::object()}}, "请求失败"},
      {Json{{"status", 0}}, "请求失败"},
      {Json{{"error", ""}, {"status", 401}, {"data", {{"error", "未登录"}}}}, "未登录"},
  };
  for (const Case& c : cases) EXPECT_EQ(webapi::_extract_error_message(c.envelope), c.text) << c.envelope.dump();
}

// The whole 127.x.x.x range is loopback, not just 127.0.0.1. The host must be compared as a whole:
// "127.0.0.1.evil.com" and "1270.0.0.1" both begin like a loopback address and are not one. The
// scheme comes back in lower case.
TEST(Urls, SchemeAndLoopback) {
  struct Case {
    const char* url;
    const char* scheme;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:5208/api", "http", true},    {"http://127.9.8.7/", "http", true},
      {"http://localhost/", "http", true},             {"http://[::1]:80/", "http", true},
      {"HTTPS://Example.com/x", "https", false},       {"http://127.0.0.1.evil.com/", "http", false},
      {"http://10.0.0.1/", "http", false},             {"http://1270.0.0.1/", "http", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(url_is_loopback(c.url), c.loopback) << c.url;
  }
}

// Missing fields fall back to 0 or an empty string, and a size sent as the string "12" is read as
// a number. Only a reply that is not an object is tried here as an error.
TEST(UpdaterRules, VersionInformationDefaults) {
  const auto v = webapi::parse_version_info(Json{{"fileName", "a/b/Setup.exe"}, {"size", "12"}}, "https://h/v");
  EXPECT_EQ(v.version, 0);
  EXPECT_EQ(v.size, 12);
  EXPECT_EQ(v.sha256, "");
  EXPECT_TRUE(v.trusted_source);
  // JSON may carry a whole number as 38.0, which must still count as version 38.
  EXPECT_EQ(webapi::parse_version_info(Json{{"version", 38.0}}, "https://h/v").version, 38);
  EXPECT_THROW(webapi::parse_version_info(Json::array(), "https://h/v"), std::runtime_error);
}

// The flag selects the Windows rules. The extension is matched without regard to case, while the
// path is passed on as written.
TEST(UpdaterRules, InstallPlanByKind) {
  using webapi::plan_install;
  const auto exe = plan_install("C:/tmp/Setup.EXE", true);
  EXPECT_EQ(exe.program, "C:/tmp/Setup.EXE");
  EXPECT_EQ(exe.args, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/FORCECLOSEAPPLICATIONS"}));
  const auto msi = plan_install("C:/tmp/zelvo.msi", true);
  EXPECT_EQ(msi.program, "msiexec");
  // An .msi is not a program itself, so msiexec becomes the program and the path moves into the
  // arguments; /qn runs it without any user interface.
  EXPECT_EQ(msi.args, (std::vector<std::string>{"/i", "C:/tmp/zelvo.msi", "/qn"}));
  EXPECT_TRUE(plan_install("C:/tmp/zelvo.zip", true).open_with_handler);
  const auto app = plan_install("/tmp/u/Zelvo-38.AppImage", false);
  EXPECT_FALSE(app.open_with_handler);
  // A downloaded file normally lacks the execute permission, without which an AppImage cannot be
  // started.
  EXPECT_TRUE(app.make_executable);
  EXPECT_EQ(app.program, "/tmp/u/Zelvo-38.AppImage");
  EXPECT_TRUE(plan_install("/tmp/u/zelvo_38_amd64.deb", false).open_with_handler);
  EXPECT_TRUE(plan_install("/tmp/u/Setup.exe", false).open_with_handler);  // not runnable here
}

}  // namespace

namespace {

TEST(InternalAddresses, LoopbackPrivateLinkLocalAndUnspecifiedInEveryForm) {
  struct Case {
    const char* address;
    bool internal;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},   {"10.0.0.1", true},        {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.1.1", true},  {"169.254.169.254", true}, {"0.0.0.0", true},
      {"100.64.0.1", true},    {"::1", true},           {"::", true},              {"fd00::1", true},
      {"fe80::1", true},       {"::ffff:127.0.0.1", true}, {"::ffff:10.1.1.1", true},
      {"172.32.0.1", false},   {"8.8.8.8", false},      {"100.128.0.1", false},    {"2001:4860::8888", false},
      {"::ffff:8.8.8.8", false}, {"example.com", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(webapi::is_internal_ip(c.address), c.internal) << c.address;

  // A value inherited from the environment would lift the refusals expected next. Among those
  // URLs, 2130706433 is 127 * 2^24 + 1, the same number as 0x7f000001, and so another spelling of
  // 127.0.0.1.
  unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES");
  reload_settings();
  // Names and numeric forms that the resolver turns into an inward address.
  for (const char* url : {"http://localhost:8080/x", "http://127.1/", "http://2130706433/", "http://0x7f000001/",
                          "http://[::1]:9/", "https://LOCALHOST./", "http://app.localhost/"})
    EXPECT_NE(webapi::internal_address_refusal(url), "") << url;
  EXPECT_EQ(webapi::internal_address_refusal("https://8.8.8.8/"), "");
  setenv("ZELVO_ALLOW_PRIVATE_ADDRESSES", "1", 1);
  reload_settings();
  EXPECT_EQ(webapi::internal_address_refusal("http://localhost:8080/x"), "");
  unsetenv("ZELVO_ALLOW_PRIVATE_ADDRESSES");
  reload_settings();
}

// Comparing the last two labels would not do: example.com.cn and other.com.cn share "com.cn" yet
// are different sites. A suffix match must begin at a dot, or evil-baidu.com would pass for
// baidu.com. IP addresses match only as a whole, and case and a final dot are ignored.
TEST(InternalAddresses, SitesAreTheirRegistrableDomains) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"www.baidu.com", "baidu.com", true},          {"news.example.com.cn", "www.example.com.cn", true},
      {"a.example.co.uk", "b.example.co.uk", true},  {"WWW.Google.com.", "consent.google.com", true},
      {"example.com.cn", "other.com.cn", false},     {"evil-baidu.com", "baidu.com", false},
      {"baidu.com.evil.net", "baidu.com", false},    {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "127.0.0.1", true},              {"10.0.0.1", "10.0.0.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(webapi::same_site(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(InsecureAddressRefusal, PlainTextOnlyToLoopbackUnlessAllowed) {
  struct Case {
    const char* url;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:5208", false},
      {"http://127.10.0.3/api", false},
      {"ws://localhost:5208/ws/agent?mid=a", false},
      {"http://LOCALHOST", false},
      {"ws://[::1]:5208/ws/agent", false},
      {"https://svc.example.com", false},
      {"wss://svc.example.com/ws/agent", false},
      {"http://svc.example.com", true},
      {"HTTP://svc.example.com", true},
      {"ws://10.1.2.3:5208/ws/agent", true},
      {"http://127.0.0.1.example.com/", true},
      {"http://128.0.0.1/", true},
      {"ws://[::2]/", true},
      {"svc.example.com:5208", true},  // no scheme: spoken as http
      {"http://user@svc.example.com", true},
  };
  unsetenv("ZELVO_ALLOW_INSECURE_HTTP");
  zelvo::reload_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string refusal = insecure_address_refusal(c.url);
    // An empty string means the address is accepted; otherwise the string is the reason for
    // refusal.
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    if (c.refused) {
      // The refusal has to name the variable that lifts it, so that whoever reads the message
      // knows which setting applies.
      EXPECT_NE(refusal.find("ZELVO_ALLOW_INSECURE_HTTP"), std::string::npos);
    }
  }
  // With the switch on, the same table is run again and even the addresses refused above must give
  // an empty string.
  setenv("ZELVO_ALLOW_INSECURE_HTTP", "1", 1);
  zelvo::reload_settings();
  for (const Case& c : cases) EXPECT_EQ(insecure_address_refusal(c.url), "") << c.url;
  unsetenv("ZELVO_ALLOW_INSECURE_HTTP");
  zelvo::reload_settings();
}

}  // namespace
