// The scheme and host of a URL, read as RFC 3986 splits it (scheme "://" authority, the
// authority ending at the first "/", "?" or "#"), the host as libcurl reports it: without
// the login, percent-escapes decoded, numeric IPv4 forms written as four decimal parts.
// An address that cannot be read unambiguously has no host. The HTTP client refuses a
// request whose host libcurl reads differently (http_client.cpp).
#include "net/http_client.hpp"

#include <cctype>
#include <cstdint>
#include <optional>

namespace zelvo::net {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a byte above 127 can be.
std::string ascii_lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The scheme's length when `url` begins with "scheme://", else 0.
std::size_t scheme_length(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  std::size_t i = 1;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.'))
    ++i;
  return url.substr(i, 3) == "://" ? i : 0;
}

// Gives -1 for a character that is no hexadecimal digit. normal_ipv4() uses it for every base and
// refuses digits that are too large itself.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Undoes %XX escapes in one pass, so "%2541" becomes "%41" and not "A". One malformed escape fails
// the whole text.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches the
    // size 3, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// inet_aton's forms: one to four parts, each decimal, octal (leading 0) or hexadecimal
// (0x), the last filling the bytes that remain.
std::optional<std::string> normal_ipv4(const std::string& host) {
  std::uint64_t parts[4] = {};
  int count = 0;
  std::size_t i = 0;
  while (true) {
    // Refuses a fifth part, an empty host and a trailing dot, as in "1.2.".
    if (count == 4 || i >= host.size()) return std::nullopt;
    int base = 10;
    // "0x7f" is read in base 16 and "017" in base 8, while a lone "0" or "0." stays decimal.
    if (host[i] == '0' && i + 1 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (host[i] == '0' && i + 1 < host.size() && host[i + 1] != '.') {
      base = 8;
      i += 1;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < host.size() && host[i] != '.'; ++i, ++digits) {
      const int d = hex_value(host[i]);
      if (d < 0 || d >= base) return std::nullopt;
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      // Testing after each digit keeps the value below 2^36, so a long run of digits cannot
      // overflow the 64 bits.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    if (digits == 0 && base != 8) return std::nullopt;
    parts[count++] = value;
    if (i == host.size()) break;
    ++i;  // the dot
  }
  std::uint64_t address = 0;
  for (int k = 0; k < count - 1; ++k) {
    if (parts[k] > 255) return std::nullopt;
    address |= parts[k] << (8 * (3 - k));
  }
  const std::uint64_t last = parts[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return std::nullopt;
  address |= last;
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Applied to the decoded host, so an escaped delimiter such as "%2F" is refused too. Since '%' is
// in the set, a doubly escaped host fails as well. Bytes above 127 pass.
bool bad_host_character(unsigned char ch) {
  if (ch <= 32 || ch == 127) return true;
  for (const char bad : std::string_view("/:#?!@{}[]\\$'\"^`*<>=;,+&()%"))
    if (ch == static_cast<unsigned char>(bad)) return true;
  return false;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  return ascii_lower(std::string(url.substr(0, scheme_length(url))));
}

// Strips the scheme, everything after the authority, the login and the port in that order, then
// normalises what is left. Each refusal returns an empty string, which callers must treat as "no
// host".
std::string url_host(std::string_view url) {
  const std::size_t scheme = scheme_length(url);
  if (scheme == 0) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    // A second '@' leaves it open where the login ends, so the URL gets no host.
    if (authority.find('@', at + 1) != std::string_view::npos) return {};
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    // The brackets are dropped: "[::1]:80" gives the host "::1" and the port "80".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return {};
    if (!after.empty()) port = after.substr(1);
    if (host.empty()) return {};
    for (const char ch : host)
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return {};
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // At most five digits keeps std::stoi below within range, so it cannot throw. An empty port, as
  // in "host:", is accepted.
  if (port.size() > 5) return {};
  for (const char ch : port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return {};
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return {};
  if (!authority.empty() && authority[0] == '[') return ascii_lower(std::string(host));

  if (host.empty()) return {};
  // Numeric forms are tried first; a host that is no IPv4 number goes on to be decoded as a name.
  if (const auto v4 = normal_ipv4(std::string(host))) return *v4;
  const auto decoded = percent_decode(host);
  if (!decoded || decoded->empty()) return {};
  for (const char ch : *decoded)
    if (bad_host_character(static_cast<unsigned char>(ch))) return {};
  return ascii_lower(*decoded);
}

bool url_is_loopback(std::string_view url) {
  const std::string host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  // Checks the whole host, not just the prefix: "127.0.0.1.example" fails at its fifth part, which
  // is not numeric. At the last part j is the size, so i moves past it and the loop ends.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    const std::string p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    for (char ch : p)
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    if (std::stoi(p) > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace zelvo::net
