#pragma once
// Helpers shared by the route files.
#include "core/json.hpp"

#include <ctime>
#include <optional>
#include <string>

namespace zelvo::service {

inline long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

// Parses a request body as a JSON object (depth-limited); nullopt when it is not one.
std::optional<Json> parse_body_object(const std::string& body);

// A text member, trimmed or as sent; empty when missing or not text.
std::string member_text(const Json& body, const char* key, bool trim);
// A whole number member (number or numeric text); nullopt when missing or not a number.
std::optional<long long> member_int(const Json& body, const char* key);

bool valid_email(const std::string& email);
// Empty when the value is acceptable, else the message for the user.
std::string check_username(const std::string& username);
std::string check_new_password(const std::string& password);

std::string mask_email(const std::string& email);

}  // namespace zelvo::service
