/*
 * Scans raw message text by hand, for use where a JSON parser would reject it. One function walks
 * the escapes and rewrites lone surrogates, with the helpers above it reading one code unit at a
 * time; the other reads only the opening id. They share no state.
 */
#include "cdp/message_text.hpp"

namespace zelvo::cdp {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
long unit_at(std::string_view s, std::size_t at) {
  // The length is tested first, so a position at or past the end is accepted and gives -1.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string repair_unpaired_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] != 'u') {  // another escape: copied whole, so "\\u" is not read as one
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    const long unit = unit_at(s, i);
    if (is_high(unit) && is_low(unit_at(s, i + 6))) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(s.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

std::optional<long long> leading_message_id(std::string_view s) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  const auto take = [&](std::string_view word) {
    skip_space();
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skip_space();
  long long id = 0;
  // At most 18 digits are read, which cannot overflow a long long.
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) id = id * 10 + (s[i++] - '0');
  if (i == start) return std::nullopt;
  skip_space();
  // Refuses 1.5 or a longer number instead of returning its first digits.
  if (i >= s.size() || (s[i] != ',' && s[i] != '}')) return std::nullopt;
  return id;
}

}  // namespace zelvo::cdp
