/*
 * Handles UTF-8 byte strings and writes and reads numbers and JSON values in Python's notation.
 * Trimming, lengths, cuts, lower-casing and UTF-8 repair all step through decode_one, which moves
 * forward by at least one byte per call, so their loops end on malformed input too. The number
 * parsers trim first, check the syntax themselves and return nullopt on a refusal. py_str and
 * py_repr call each other to format nested values. No function keeps state between calls.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvo::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; invalid sequences yield U+FFFD and
// consume one byte.
char32_t decode_one(std::string_view s, std::size_t& i) {
  // The lead byte is read unchecked, so i must be below s.size(); next_code_point passes this
  // condition on to its callers.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The high bits of the lead byte give the length, the low bits the first part of the value. For
  // E4 BD A0, cp goes from 0x4 to 0x13D to 0x4F60.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text loses only its lead byte here; the rest is decoded
  // on the next calls. A final E4 BD therefore gives two replacements.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so a valid character behind it survives: C3 41 gives U+FFFD
      // and then "A".
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
  // forms such as C0 AF, which would otherwise decode to 0x2F, a second spelling of "/".
  static constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Maps one code point to one code point; whatever no branch covers comes back unchanged.
char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;         // Latin-1
  if (c >= 0x100 && c <= 0x17F) {                                    // Latin Extended-A
    if (c == 0x130) return 'i';
    // The small form of this letter lies outside the block, in Latin-1.
    if (c == 0x178) return 0xFF;
    // Capital and small letters alternate in this block. In these two ranges the capital is odd,
    // so 0x139 becomes 0x13A; in the rest it is even, so 0x100 becomes 0x101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c != 0x138 && c != 0x149 && c != 0x17F) return (c % 2 == 0) ? c + 1 : c;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;          // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                        // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;                      // full-width Latin
  return c;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) { return decode_one(s, i); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(decode_one(s, i));
  return out;
}

// The reverse of decode_one for valid code points: 0x4F60 gives E4 BD A0. The value itself is not
// checked, so c must not be a surrogate or above 0x10FFFF.
std::string to_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += to_utf8(c);
  return out;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    // The separators 0x1C to 0x1F count as blanks, as they do for Python's str.strip.
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  // Leading.
  while (begin < end) {
    std::size_t i = begin;
    // Decoding moves a copy of the position, so begin stays in front of the first non-blank
    // character.
    if (!is_space(decode_one(s, i))) break;
    begin = i;
  }
  // An ASCII last byte is a code point of its own: no walk when it is no space.
  if (begin < end && static_cast<unsigned char>(s[end - 1]) < 0x80 && !is_space(static_cast<unsigned char>(s[end - 1])))
    return std::string(s.substr(begin, end - begin));
  // Trailing: walk code points from the front of the remaining text and remember
  // the end of the last non-space one.
  std::size_t last = begin;
  // Blanks inside the text are kept because a later character moves last past them: for "a b " it
  // becomes 1, then 3.
  for (std::size_t i = begin; i < end;) {
    const char32_t c = decode_one(s, i);
    if (!is_space(c)) last = i;
  }
  return std::string(s.substr(begin, last - begin));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decode_one(s, i);
    const char32_t l = lower_cp(c);
    // Unchanged characters keep their original bytes. U+FFFD is always encoded anew, so an invalid
    // byte leaves as EF BF BD and the result is valid UTF-8.
    if (l == c && c != kReplacement) {
      out.append(s.substr(start, i - start));
    } else {
      out += to_utf8(l);
    }
  }
  return out;
}

// An empty needle is found in every haystack.
bool contains_ci(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// substr clamps the count, so a text shorter than p simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode_one(s, i);
  return n;
}

std::string prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) decode_one(s, i);
  // Each invalid byte counted as one character above and becomes one U+FFFD here, so the result
  // still has at most n characters.
  return make_valid_utf8(s.substr(0, i));
}

std::string make_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = decode_one(s, i);
    // A U+FFFD really present in the text spans three bytes, a failed decode just one; this tells
    // them apart.
    if (c == kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      out += to_utf8(kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Works on bytes, so the result need not be valid UTF-8. "%4A" gives 4 * 16 + 10 = 74, the
    // letter "J"; a "+" is not turned into a blank.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view also_safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a negative char would
    // index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // The limit to ASCII keeps a multi-byte character in also_safe from letting single bytes of
    // other characters through unescaped.
    if (unreserved || (c < 0x80 && also_safe.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would match at pos without advancing it, and the loop below would not end.
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // The search resumes behind each match and never looks at inserted text: replacing "aa" by "b"
  // in "aaa" gives "ba".
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string py_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as Python's repr does.
  std::array<char, 64> buf{};
  // 1234.5 becomes "1.2345e+03", from which the digits "12345" and the exponent 3 are taken.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  const bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const auto epos = sci.find('e');
  std::string digits = sci.substr(0, epos);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  // Python's limits for the exponent form: 1e16 gives "1e+16" and 0.00001 gives "1e-05", while
  // 0.0001 stays positional.
  if (exp >= 16 || exp < -4) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  } else if (exp < 0) {
    // 0.00012 has the digits "12" and exponent -4, so three zeros go between the point and the
    // digits.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exp + 1);
    // 1500 has the digits "15" and int_len 4, so two zeros and ".0" are added; 1234.5 is split
    // after its fourth digit.
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Digits with single "_" between them, as Python's numeric literals allow.
bool strip_underscores(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '_') {
      // Refusing an underscore at either end also keeps the two neighbour reads below inside the
      // text.
      if (i == 0 || i + 1 == in.size()) return false;
      const char a = in[i - 1];
      const char b = in[i + 1];
      if (!(a >= '0' && a <= '9') || !(b >= '0' && b <= '9')) return false;
      continue;
    }
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::optional<long long> py_int(std::string_view s) {
  const std::string t = trim(s);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  std::string digits;
  if (!strip_underscores(v, digits) || digits.empty()) return std::nullopt;
  // Only one sign was removed above, so "+-5" fails here on its second sign.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for long long is refused. The sign is applied afterwards to a value that is
  // never negative, so the negation cannot overflow.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return neg ? -value : value;
}

std::optional<double> py_float_parse(std::string_view s) {
  const std::string t = trim(s);
  std::string_view v = t;
  std::string sign;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    if (v[0] == '-') sign = "-";
    v.remove_prefix(1);
  }
  const std::string word = lower(v);
  // The words are matched before the digit check, which would refuse them, and in either letter
  // case.
  if (word == "inf" || word == "infinity") return sign.empty() ? INFINITY : -INFINITY;
  if (word == "nan") return NAN;
  std::string body;
  if (!strip_underscores(v, body) || body.empty()) return std::nullopt;
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // "5." and ".5" pass, but "." and "e5" have no mantissa digit and are refused.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  const std::string full = sign + body;
  // The checks above keep out forms that strtod takes and Python does not, such as "0x10". Too
  // large an exponent yields infinity, as in Python, and the restored sign lets "-0" give -0.0.
  return std::strtod(full.c_str(), nullptr);
}

namespace {

std::string repr_string(const std::string& s) {
  // Python picks single quotes unless the text holds a single quote and no double quote.
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Double quotes are chosen only when the text has none, so the quote escaped here is
        // always a single one, in texts that hold both kinds.
        if (c == q) {
          out += '\\';
          out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += q;
  return out;
}

}  // namespace

std::string py_repr(const Json& v) {
  switch (v.type()) {
    // Strings and keys are repaired first, so an invalid byte shows as U+FFFD in the quoted form.
    case Json::value_t::string: return repr_string(make_valid_utf8(v.get_ref<const std::string&>()));
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, val] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(make_valid_utf8(k)) + ": " + py_repr(val);
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& val : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(val);
      }
      return out + "]";
    }
    default: return py_str(v);
  }
}

// A string stays bare only at the top level; containers go through py_repr, which quotes what they
// hold. "a" gives a, while ["a"] gives ['a'].
std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return py_bool(v.get<bool>());
    case Json::value_t::number_integer: return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: return py_float(v.get<double>());
    case Json::value_t::null:
    case Json::value_t::discarded: return "None";
    default: return py_repr(v);
  }
}

bool truthy(const Json& v) {
  switch (v.type()) {
    // Only the length counts, so the texts "0" and "false" are true.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    // NaN differs from zero and is therefore true, as in Python.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::object:
    case Json::value_t::array: return !v.empty();
    default: return false;
  }
}

}  // namespace zelvo::text
