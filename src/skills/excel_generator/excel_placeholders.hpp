#pragma once
// Placeholders in workbooks: {{name}} and <<name>> tokens, the default values from the
// business data, the AI mapping request and the sanitising of its answer.
#include "core/json.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::skills::excel {

// Distinct tokens in order of first appearance.
std::vector<std::string> find_placeholders(const std::string& text);
// Each (token, value) of the ordered map replaced in turn; the flag says whether anything changed.
std::pair<std::string, bool> replace_text_tokens(const std::string& text, const Json& placeholder_map);

// JSON written with ", " and ": " separators, no indentation, non-ASCII as it is.
std::string compact_json(const Json& value);

// Today's date as the date placeholders take it (%Y-%m-%d, local time).
std::string today_text();

Json build_default_placeholder_map(const std::vector<std::string>& tokens, const Json& business);
std::pair<std::string, std::string> build_template_mapping_prompt(const Json& schema, const Json& business);
Json sanitize_placeholder_map(const std::vector<std::string>& tokens, const Json& raw);

// The answer of the AI for (system text, user text); throws on failure.
using AiAsk = std::function<std::string(const std::string& system, const std::string& user)>;
// Defaults with the AI's answer written over them; any AI failure logs the fall-back line
// through `log` and returns the defaults. No AI request without placeholders.
Json build_template_mapping(const Json& schema, const Json& business, const AiAsk& ask,
                            const std::function<void(const std::string&)>& log);

// The JSON value in an AI reply (fences and prose around it skipped). Throws on bad JSON.
Json extract_json_block(const std::string& reply);

}  // namespace zelvo::skills::excel
