#pragma once
// Text helpers for fetched web pages: charsets to UTF-8, HTML to plain text, URL decoding.
// All of them scan; none uses a regular expression, so long pages stay cheap.
#include <string>
#include <string_view>

namespace zelvo::skills::web {

// The charset a page declares: the Content-Type header's charset parameter, else the one
// a <meta> tag in the first bytes of the body names; lower-cased, empty when none.
std::string page_charset(std::string_view content_type, std::string_view body);
// The body in UTF-8. Bytes that do not decode become U+FFFD; an unknown charset is read
// as UTF-8.
std::string to_utf8(std::string_view body, const std::string& charset);

// Named (the common set) and numeric character references decoded; unknown ones kept.
std::string decode_entities(std::string_view s);
// Comments, script, style and noscript elements removed, other tags turned into blanks,
// references decoded, white space runs folded into one blank, trimmed.
std::string strip_html(std::string_view html);
// %XX sequences decoded ("+" stays).
std::string percent_decode(std::string_view s);

std::string ascii_lower(std::string_view s);

}  // namespace zelvo::skills::web
