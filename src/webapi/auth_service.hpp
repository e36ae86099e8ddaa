#pragma once
// The account calls of the web service and the rule that turns a failed envelope into one
// line for the user. Every call returns the result envelope unchanged and lets
// WebApiCallError and KickedOutError pass through.
#include "core/json.hpp"

#include <string>

namespace zelvo::webapi {

Json send_login_code(const std::string& username, const std::string& password);
// data of a successful answer: token, isTenantAdmin, tenantName (and username).
Json login(const std::string& username, const std::string& password, const std::string& code);
Json register_account(const std::string& username, const std::string& password,
                      const std::string& email, const std::string& tenant_name = "");
Json add_employee(const std::string& username, const std::string& password,
                  const std::string& email, const std::string& token);
Json change_password(const std::string& old_password, const std::string& new_password,
                     const std::string& token);
Json send_reset_code(const std::string& username);
Json reset_password(const std::string& username, const std::string& code,
                    const std::string& new_password);

// One line of text for the user from a failed envelope.
std::string _extract_error_message(const Json& envelope);

}  // namespace zelvo::webapi
