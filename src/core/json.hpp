#pragma once
// The project's JSON type: keeps key order, as the configuration files require.
#include <nlohmann/json.hpp>

#include <string>

namespace zelvo {

using Json = nlohmann::ordered_json;

// The file format of config.json and db_config.json: 4-space indent, non-ASCII
// written as it is. Invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump_document(const Json& value);

// One-line JSON for messages and logs (non-ASCII unescaped, never throws).
std::string dump_compact(const Json& value);

// The text of obj[key]; empty when obj is not an object or the member is missing or not text.
std::string string_member(const Json& obj, std::string_view key);

// Parses text; returns a discarded value (is_discarded()) on any error.
Json parse_json(std::string_view text);

// The error text for an AI reply that should have been JSON and is not: it quotes the
// start of the reply (at most 200 characters, never a cut character), so that a reply
// such as the service's "no AI backend" notice reaches the user as it was written,
// instead of a parser's internals.
std::string reply_not_json_message(std::string_view reply);

}  // namespace zelvo
