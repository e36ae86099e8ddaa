#include "core/login_session.hpp"

#include "core/records.hpp"

namespace zelvo {

std::string LoginSession::token() const {
  const Json& data = records::field(result, "data");
  const Json& t = records::field(data, "token");
  return t.is_string() ? t.get<std::string>() : std::string();
}

}  // namespace zelvo
