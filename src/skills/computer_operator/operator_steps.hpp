#pragma once
// The desktop operator's step vocabulary: action names and their aliases, step
// normalisation, value coercion, request classification, summaries and key names.
#include "core/json.hpp"

#include <string>

namespace zelvo::skills {

std::string normalize_action(const std::string& name);
// A step object or a list of them; elements that are not objects or have no action are dropped.
Json normalize_steps(const Json& steps);

bool coerce_bool(const Json* value, bool fallback = false);
double coerce_seconds(const Json* value, double fallback = 0.0, double maximum = 60.0);
// The member, or nullptr when absent.
const Json* member(const Json& obj, const char* key);
// The member's text (numbers written out); empty when absent, null or empty.
std::string text_of(const Json& obj, const char* key);

// The text the request tests look at: instruction, a line break and the data, lower-cased.
std::string request_text(const std::string& instruction, const Json& data);
bool is_desktop_layout_request(const std::string& instruction, const Json& data);
bool should_include_desktop_snapshot(const std::string& instruction, const Json& data);

// "a -> b -> ..." for the first 8 steps.
std::string summarize_steps(const Json& steps);

// Key names ("enter", "f5", "a") and shortcuts ("control+s") in key-sender notation.
std::string normalize_key_token(const std::string& key);
std::string normalize_hotkey(const std::string& keys);

// The first JSON value in an AI reply (code fences and trailing prose ignored); throws
// when there is none.
Json clean_json(const std::string& reply);

}  // namespace zelvo::skills
