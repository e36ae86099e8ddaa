#pragma once
// Finding the JSON value in an AI reply that may wrap it in a fenced block or prose.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::ai_planner {

// The end (one past the last byte) of the balanced JSON object or array starting at
// `start` ("{" or "["), skipping brackets inside strings and escaped quotes; nothing when
// the brackets do not balance or do not match.
std::optional<std::size_t> balanced_json_end(std::string_view text, std::size_t start);

// The text of the first JSON object or array in the reply that parses strictly; the
// trimmed reply without its code fences when there is none; empty for an empty reply.
std::string clean_json(std::string_view reply);

}  // namespace zelvo::ai_planner
