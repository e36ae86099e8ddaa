#pragma once
// Sign-in steps shared by the service tests: register, fetch the mailed code, sign in.
#include "core/settings.hpp"
#include "service_process.hpp"
#include "webapi/auth_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvo::testing {

// Points the client at the service and keeps its error log in a scratch folder.
inline void use_service(const ServiceProcess& service) {
  (setenv("ZELVO_WEBAPI_URL", service.url().c_str(), 1), zelvo::reload_settings());
  (setenv("ZELVO_WEBAPI_ERROR_LOG", (service.dir() / "webapi_errors.log").c_str(), 1), zelvo::reload_settings());
}

// Sends a code, reads it from the outbox and signs in; returns the login envelope.
inline Json sign_in(const ServiceProcess& service, const std::string& user, const std::string& password) {
  const std::size_t before = service.mails("login", user).size();
  const Json sent = webapi::send_login_code(user, password);
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(service.mails("login", user).size(), before + 1);
  const std::string code = service.last_code("login", user);
  EXPECT_EQ(code.size(), 6u);
  return webapi::login(user, password, code);
}

inline std::string sign_in_token(const ServiceProcess& service, const std::string& user,
                                 const std::string& password) {
  const Json env = sign_in(service, user, password);
  EXPECT_EQ(env["ok"], true) << env.dump();
  return env["data"].value("token", "");
}

}  // namespace zelvo::testing
