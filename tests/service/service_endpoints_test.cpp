// Endpoints of zelvo-service outside the account calls: search, request limits, methods.
#include "core/settings.hpp"
#include "core/text.hpp"
#include "local_peer.hpp"
#include "service_process.hpp"
#include "webapi/http_client.hpp"
#include "webapi/webapi_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelvo;
using zelvo::testing::LocalPeer;
using zelvo::testing::ServiceProcess;

namespace {

webapi::HttpResponse get(const std::string& url) {
  webapi::HttpRequest r;
  r.url = url;
  r.headers = {"User-Agent: ZelvoClient/1.0"};
  r.timeout_seconds = 35;
  return webapi::http_request(r);
}

TEST(ServiceEndpoints, SearchWithoutAnEngineSaysSo) {
  ServiceProcess service;
  const auto res = get(service.url() + "/api/search?q=" + zelvo::text::percent_encode("天气 C++", "/"));
  ASSERT_TRUE(res.answered);
  EXPECT_EQ(res.status, 200);
  const Json body = parse_json(res.body);
  ASSERT_TRUE(body.is_object());
  EXPECT_THAT(body["error"].get<std::string>(), ::testing::HasSubstr("ZELVO_SEARCH_URL"));
  EXPECT_EQ(get(service.url() + "/api/search?q=").status, 400);
}

TEST(ServiceEndpoints, SearchForwardsTheQueryToTheConfiguredEngine) {
  // No search engine is reachable here: a local peer stands in for it.
  LocalPeer engine([](const LocalPeer::Seen&) { return LocalPeer::Answer{200, "结果一\n结果二", "text/plain"}; });
  ServiceProcess::Options o;
  o.env = {"ZELVO_SEARCH_URL=" + engine.url() + "/find?format=text&q={q}"};
  ServiceProcess service(o);
  const auto res = get(service.url() + "/api/search?q=" + zelvo::text::percent_encode("AT&T 股价", "/"));
  ASSERT_TRUE(res.answered);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "结果一\n结果二");
  EXPECT_EQ(engine.last().target, "/find?format=text&q=AT%26T%20%E8%82%A1%E4%BB%B7");
}

TEST(ServiceEndpoints, BoundsRequestsAndRefusesMalformedBodies) {
  ServiceProcess service;
  (setenv("ZELVO_WEBAPI_ERROR_LOG", (service.dir() / "webapi_errors.log").c_str(), 1), zelvo::reload_settings());
  const std::string url = service.url() + "/api/auth/register";
  const Json big = webapi::post_json(url, Json{{"username", std::string(17u << 20, 'x')}});
  EXPECT_EQ(big["status"], 413);

  std::string deep(200, '[');
  deep += std::string(200, ']');
  webapi::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = "{\"a\":" + deep + "}";
  EXPECT_EQ(webapi::http_request(r).status, 400);
  r.body = "not json";
  EXPECT_EQ(webapi::http_request(r).status, 400);

  // the service keeps serving after those
  r.url = service.url() + "/api/health";
  r.method = "GET";
  EXPECT_EQ(webapi::http_request(r).status, 200);
  r.url = service.url() + "/api/auth/login";  // a POST path asked with GET
  EXPECT_EQ(webapi::http_request(r).status, 405);
  r.url = service.url() + "/api/client/packages/..%2Fzelvo-service.db";
  EXPECT_EQ(webapi::http_request(r).status, 404);
}

}  // namespace
