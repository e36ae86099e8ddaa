#pragma once
// The signed-in session: what a successful sign-in hands on (the account and the login
// call's envelope, which holds the token).
#include "core/json.hpp"

#include <string>

namespace zelvo {

struct LoginSession {
  std::string username;
  Json result;  // the login call's envelope as returned
  std::string token() const;
};

}  // namespace zelvo
