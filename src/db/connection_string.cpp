/*
 * Builds ODBC connection strings, reads attributes back out of them and masks passwords in texts.
 * Quoting and parse() follow the same brace rule, so a value quoted by odbc_value comes back
 * unchanged from connection_attribute. The masking does not use parse(), because it must also find
 * a password attribute in the middle of free text; it scans for the key names itself.
 */
#include "db/connection_string.hpp"

#include "core/text.hpp"

#include <cctype>
#include <vector>

namespace zelvo::db {
namespace {

// Decodes to code points first, so that a multi-byte space at either end counts as well.
bool blank_at_edge(std::string_view v) {
  if (v.empty()) return false;
  const std::u32string u = text::to_u32(v);
  return text::is_space(u.front()) || text::is_space(u.back());
}

struct Attribute {
  std::size_t key_begin, value_begin, value_end;  // value_end: before ';' or end
  std::string key, value;
};

// The attributes of a connection string, braces understood as ODBC defines them.
std::vector<Attribute> parse(std::string_view s) {
  std::vector<Attribute> out;
  std::size_t i = 0;
  while (i < s.size()) {
    Attribute a{};
    a.key_begin = i;
    const std::size_t eq = s.find_first_of("=;", i);
    // A piece without "=" is skipped: in "A;B=1" the scan goes on at "B".
    if (eq == std::string_view::npos || s[eq] == ';') {
      i = eq == std::string_view::npos ? s.size() : eq + 1;
      continue;
    }
    a.key = text::lower(text::trim(s.substr(i, eq - i)));
    std::size_t j = eq + 1;
    a.value_begin = j;
    if (j < s.size() && s[j] == '{') {
      ++j;
      while (j < s.size()) {
        if (s[j] == '}') {
          // A doubled brace stands for one and does not end the value: "{a}}b}" gives "a}b".
          if (j + 1 < s.size() && s[j + 1] == '}') {
            a.value.push_back('}');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        a.value.push_back(s[j++]);
      }
      // Text between the closing brace and the next ";" is ignored, and a ";" inside the braces
      // was already passed.
      const std::size_t semi = s.find(';', j);
      a.value_end = semi == std::string_view::npos ? s.size() : semi;
    } else {
      const std::size_t semi = s.find(';', j);
      a.value_end = semi == std::string_view::npos ? s.size() : semi;
      a.value = std::string(s.substr(j, a.value_end - j));
    }
    out.push_back(a);
    // Steps over the ";". At the end of the string this is size + 1, which ends the loop.
    i = a.value_end + 1;
  }
  return out;
}

// Expects the key in lower case, as parse() leaves it.
bool is_password_key(const std::string& key) { return key == "pwd" || key == "password"; }

}  // namespace

std::string odbc_value(std::string_view value) {
  if (value.find_first_of(";{}") == std::string_view::npos && !blank_at_edge(value)) {
    return std::string(value);
  }
  // For example, "a;b}" becomes "{a;b}}}": the doubled brace, then the closing one.
  std::string out = "{";
  for (const char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Braces count as quoting only when none stand between them: "{a}b}" is treated as a raw name and
// becomes "{{a}}b}}}".
std::string odbc_driver_value(std::string_view driver) {
  if (driver.size() >= 2 && driver.front() == '{' && driver.back() == '}' &&
      driver.substr(1, driver.size() - 2).find_first_of("{}") == std::string_view::npos) {
    return std::string(driver);
  }
  return odbc_value(driver);
}

// Quoting each setting keeps a ";" in it from starting another attribute: the password "a;b" gives
// "PWD={a;b}".
std::string build_connection_string(const DbSettings& s) {
  return "DRIVER=" + odbc_driver_value(s.driver) + ";SERVER=" + odbc_value(s.server) +
         ";DATABASE=" + odbc_value(s.database) + ";UID=" + odbc_value(s.uid) +
         ";PWD=" + odbc_value(s.pwd) +
         ";Encrypt=no;TrustServerCertificate=yes;Connection Timeout=30;";
}

// Gives "" when there is no such attribute; of several, the last one decides.
std::string connection_password(std::string_view connection_string) {
  std::string pwd;
  for (const Attribute& a : parse(connection_string)) {
    if (is_password_key(a.key)) pwd = a.value;
  }
  return pwd;
}

// An attribute present with no value gives "", not nullopt.
std::optional<std::string> connection_attribute(std::string_view connection_string, std::string_view key) {
  const std::string wanted = text::lower(key);
  std::optional<std::string> value;
  for (const Attribute& a : parse(connection_string)) {
    if (a.key == wanted) value = a.value;
  }
  return value;
}

std::string scrub_secrets(std::string_view text_in, std::string_view password) {
  // Any "pwd=" or "password=" (any case, after a separator) hides its value up to the
  // next ";" or, for a braced value, its closing brace.
  std::string lowered(text_in);
  // Lowers only ASCII letters, byte for byte, so positions in lowered are also valid in text_in.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out;
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < lowered.size()) {
    std::size_t key_len = 0;
    if (lowered.compare(i, 8, "password") == 0) {
      key_len = 8;
    } else if (lowered.compare(i, 3, "pwd") == 0) {
      key_len = 3;
    }
    // The key must not be the tail of a longer word: "mypwd=" and "old_pwd=" are left alone.
    const bool separated =
        i == 0 || !(std::isalnum(static_cast<unsigned char>(lowered[i - 1])) || lowered[i - 1] == '_');
    if (key_len == 0 || !separated) {
      ++i;
      continue;
    }
    std::size_t j = i + key_len;
    while (j < lowered.size() && lowered[j] == ' ') ++j;
    // The word without "=" is plain text, as in "password expired", and stays.
    if (j >= lowered.size() || lowered[j] != '=') {
      i += key_len;
      continue;
    }
    const std::size_t value_begin = j + 1;
    std::size_t value_end = value_begin;
    if (value_end < lowered.size() && lowered[value_end] == '{') {
      ++value_end;
      // A braced value may hold ";", so only a single "}" ends it; without one, the rest of the
      // text is hidden.
      while (value_end < lowered.size()) {
        if (lowered[value_end] == '}') {
          if (value_end + 1 < lowered.size() && lowered[value_end + 1] == '}') {
            value_end += 2;
            continue;
          }
          ++value_end;
          break;
        }
        ++value_end;
      }
    } else {
      value_end = lowered.find(';', value_begin);
      if (value_end == std::string::npos) value_end = lowered.size();
    }
    // Copies from the original text, so the key keeps its case: "PWD=abc;X=1" becomes
    // "PWD=***;X=1".
    out.append(text_in.substr(last, value_begin - last));
    out += "***";
    last = i = value_end;
  }
  out.append(text_in.substr(last));
  // Catches the password outside an attribute. A shorter one could match parts of ordinary words
  // and garble the message.
  if (text::length(password) >= 4) out = text::replace_all(std::move(out), password, "***");
  return out;
}

}  // namespace zelvo::db
