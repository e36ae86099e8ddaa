#pragma once
// Text helpers shared by every layer. Lengths and cuts count Unicode code points;
// nothing here cuts inside a UTF-8 sequence.
#include "core/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::text {

// Decoding replaces invalid bytes by U+FFFD.
std::u32string to_u32(std::string_view s);
// The code point at byte i, moving i past it (one byte for an invalid sequence).
char32_t next_code_point(std::string_view s, std::size_t& i);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);
bool is_space(char32_t c);  // Unicode white space, U+3000 included

std::string trim(std::string_view s);
std::string lower(std::string_view s);  // per code point
bool contains_ci(std::string_view haystack, std::string_view needle);
bool starts_with(std::string_view s, std::string_view prefix);

std::size_t length(std::string_view s);                 // code points
std::string prefix(std::string_view s, std::size_t n);  // first n code points
std::string make_valid_utf8(std::string_view s);

std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Percent-encodes the UTF-8 bytes of s for a URL: ASCII letters, digits, "-", ".", "_", "~"
// and the ASCII characters in also_safe stay as they are; every other byte becomes %XX
// (upper-case hex). The same in every locale.
std::string percent_encode(std::string_view s, std::string_view also_safe = {});
// Undoes %XX escapes (either case of hex); a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// Text forms the stored records and log lines use.
std::string py_bool(bool b);    // "True" / "False"
std::string py_float(double v); // shortest round-trip, ".0" for whole values, Python's exponent rule
// Whole number as Python's int(): surrounding blanks, a sign and "_" between digits allowed.
std::optional<long long> py_int(std::string_view s);
// Real number as Python's float(): also "inf", "nan", exponents.
std::optional<double> py_float_parse(std::string_view s);

// str() and repr() of a JSON value as the log lines show them:
// texts bare (str) or quoted (repr), True/False, None, {'k': v} and [a, b].
std::string py_str(const Json& v);
std::string py_repr(const Json& v);

// Truth value of a runtime variable: missing/null false, text when not empty,
// numbers when not zero, containers when not empty.
bool truthy(const Json& v);

}  // namespace zelvo::text
