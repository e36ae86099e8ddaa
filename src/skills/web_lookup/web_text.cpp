/*
 * Turns the raw bytes of a fetched page into plain UTF-8 text. page_charset finds the declared
 * encoding, to_utf8 converts the body with iconv, and strip_html drops the markup and passes what
 * is left through decode_entities. to_utf8 compares the charset with lower-case names, so it
 * expects the form page_charset returns. The functions share no state: each takes views or strings
 * and returns a new string, and broken input gives replacement characters or literal text instead
 * of an error.
 */
#include "skills/web_lookup/web_text.hpp"

#include "core/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zelvo::skills::web {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so no numeric reference can put a NUL
// or an invalid sequence into the output. Example: 0x20AC takes the three-byte branch and gives E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value after "charset=" in s (lower-cased), up to a quote, ";", blank or ">".
std::string charset_after(std::string_view lower, std::size_t from) {
  const std::size_t p = lower.find("charset=", from);
  if (p == std::string_view::npos) return {};
  std::size_t i = p + 8;
  while (i < lower.size() && (lower[i] == '"' || lower[i] == '\'' || is_space(lower[i]))) ++i;
  std::size_t j = i;
  // "/" ends the value as well, so an unquoted charset=gbk/> still gives "gbk". A value without an
  // end mark runs to the end of the input.
  while (j < lower.size() && lower[j] != '"' && lower[j] != '\'' && lower[j] != ';' && lower[j] != '>' &&
         lower[j] != '/' && !is_space(lower[j]))
    ++j;
  return std::string(lower.substr(i, j - i));
}

struct Entity {
  const char* name;
  std::uint32_t cp;
};
// Names stand without "&" and ";" and are matched with their exact case; decode_entities searches
// the table from the top.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"middot", 0xB7},  {"laquo", 0xAB},   {"raquo", 0xBB},   {"times", 0xD7},
    {"yen", 0xA5},     {"euro", 0x20AC},  {"deg", 0xB0},     {"bull", 0x2022},  {"ensp", 0x2002},
    {"emsp", 0x2003},  {"thinsp", 0x2009}, {"zwj", 0x200D},  {"zwnj", 0x200C},  {"shy", 0xAD},
};

}  // namespace

// Changes A to Z only, one byte for one byte. strip_html relies on this: offsets found in the
// lowered copy must be valid in the original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string page_charset(std::string_view content_type, std::string_view body) {
  std::string cs = charset_after(ascii_lower(content_type), 0);
  if (!cs.empty()) return cs;
  const std::string head = ascii_lower(body.substr(0, 4096));
  // Goes on to the next <meta> until one names a charset. As the search covers the whole tag, both
  // the short charset attribute and a content="text/html; charset=..." value are found.
  for (std::size_t p = head.find("<meta"); p != std::string::npos; p = head.find("<meta", p + 5)) {
    const std::size_t end = head.find('>', p);
    // A tag that the 4096-byte limit cuts off is read up to the end of the head.
    const std::string tag = head.substr(p, end == std::string::npos ? std::string::npos : end - p);
    cs = charset_after(tag, 0);
    if (!cs.empty()) return cs;
  }
  return {};
}

std::string to_utf8(std::string_view body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::make_valid_utf8(body);
  // gb2312 pages routinely use GBK characters; GB18030 reads both.
  const std::string from = (charset == "gb2312" || charset == "gbk" || charset == "x-gbk") ? "GB18030" : charset;
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::make_valid_utf8(body);
  std::string out;
  // A first guess only: a two-byte GBK character often takes three bytes in UTF-8, hence the
  // factor 3/2.
  out.reserve(body.size() * 3 / 2 + 16);
  std::string in(body);
  char* src = in.data();
  std::size_t left = in.size();
  char buf[4096];
  // iconv itself moves src and lowers left, so each round goes on where the last one stopped.
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc == static_cast<std::size_t>(-1)) {
      // The output buffer is full, which is no fault in the input; the bytes so far are already in
      // out.
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character, then go on.
      append_utf8(out, 0xFFFD);
      // Stepping over one byte guarantees progress; without it the same bad byte would fail
      // forever. The iconv call with null pointers then resets the conversion state.
      ++src;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return text::make_valid_utf8(out);
}

std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    // With the ";" missing or more than 12 bytes away, the "&" is plain text, and the scan goes on
    // with the next character.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool ok = !digits.empty();
      for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Testing cp before the multiplication keeps it within 32 bits however many digits follow.
        // Example: "&#x41;" goes 4, then 4 * 16 + 1 = 65, which is "A".
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (ok) {
        append_utf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& e : kEntities) {
        if (ref == e.name) {
          append_utf8(out, e.cp);
          done = true;
          break;
        }
      }
    }
    if (done) {
      // Jumping to the ";" means decoded text is not read again: "&amp;lt;" becomes "&lt;", not
      // "<".
      i = semi;
    } else {
      // Only the "&" is written here; the following rounds copy the rest of the unknown reference
      // unchanged.
      out.push_back('&');
    }
  }
  return out;
}

std::string strip_html(std::string_view html) {
  const std::string lower = ascii_lower(html);
  std::string kept;
  kept.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      kept.push_back(html[i++]);
      continue;
    }
    if (lower.compare(i, 4, "<!--") == 0) {
      const std::size_t end = lower.find("-->", i + 4);
      // A comment leaves no blank behind, so "a<!-- x -->b" gives "ab". One that is never closed
      // drops the rest of the page.
      i = end == std::string::npos ? html.size() : end + 3;
      continue;
    }
    bool skipped = false;
    for (const char* name : {"script", "style", "noscript"}) {
      const std::size_t n = std::strlen(name);
      if (lower.compare(i + 1, n, name) == 0 && i + 1 + n < lower.size()) {
        const char after = lower[i + 1 + n];
        // The name must end here, or a longer tag name that merely starts with "script" would lose
        // its content.
        if (after != '>' && after != '/' && !is_space(after)) continue;
        const std::string close = std::string("</") + name;
        const std::size_t end = lower.find(close, i + 1 + n);
        // Without a closing tag, everything to the end counts as element content and is dropped.
        if (end == std::string::npos) {
          i = html.size();
        } else {
          const std::size_t gt = lower.find('>', end);
          i = gt == std::string::npos ? html.size() : gt + 1;
        }
        skipped = true;
        break;
      }
    }
    if (skipped) {
      kept.push_back(' ');
      continue;
    }
    const std::size_t gt = html.find('>', i);
    if (gt == std::string_view::npos) {
      kept.append(html.substr(i));  // a lone "<" is text
      break;
    }
    // The blank keeps words apart that only a tag separated: "a<br>b" becomes "a b".
    kept.push_back(' ');
    i = gt + 1;
  }
  // Decoding comes after the tags are gone, so "&lt;b&gt;" stays in the text as "<b>" and is not
  // taken for a tag.
  const std::string decoded = decode_entities(kept);
  std::string out;
  out.reserve(decoded.size());
  // A pending blank is written only in front of a later character and only when out has text,
  // which trims both ends and folds runs in one pass.
  bool blank = false;
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    const char c = decoded[k];
    // U+00A0 (from &nbsp;) counts as white space too
    const bool nbsp = static_cast<unsigned char>(c) == 0xC2 && k + 1 < decoded.size() &&
                      static_cast<unsigned char>(decoded[k + 1]) == 0xA0;
    if (is_space(c) || nbsp) {
      if (nbsp) ++k;
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Decoded bytes need not form UTF-8 (%FF alone does not), hence the second step.
std::string percent_decode(std::string_view s) { return text::make_valid_utf8(text::percent_decode(s)); }

}  // namespace zelvo::skills::web
