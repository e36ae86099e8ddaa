/*
 * Decides whether an address may be used, from its text and, for internal_address_refusal, also
 * from what its host resolves to. Both refusal functions return a message for the user, where an
 * empty string means go ahead, and each has a setting that lifts its refusal. The IP range checks
 * work on raw bytes in network order and serve literal and resolved addresses alike.
 * registrable_domain reduces hosts to a common form that same_site compares.
 */
#include "webapi/address_policy.hpp"

#include "core/settings.hpp"
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

namespace zelvo::webapi {

std::string insecure_address_refusal(std::string_view url_in) {
  std::string url(url_in);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.erase(0, 1);
  // An address without a scheme is spoken as plain http.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const std::string scheme = net::url_scheme(url);
  if (scheme != "http" && scheme != "ws") return {};
  if (net::url_is_loopback(url)) return {};
  std::string host = net::url_host(url);
  if (host.empty()) host = url;
  if (settings()->allow_insecure_http) {
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so exactly one caller sees false and logs, even when threads
    // arrive together.
    if (!warned.exchange(true))
      std::clog << "[WebAPI] 警告: 已设置 ZELVO_ALLOW_INSECURE_HTTP，令牌和密码将以明文发送到 " << host
                << " (warning: tokens and passwords travel unencrypted)" << std::endl;
    return {};
  }
  return "拒绝通过未加密的 " + scheme + ":// 连接非本机地址 " + host +
         "：令牌和密码会以明文传输。请改用 https:// 或 wss://，或设置 ZELVO_ALLOW_INSECURE_HTTP=1 "
         "(refused: plain " + scheme + ":// to a host outside the loopback range)";
}

namespace {

// 0.0.0.0/8 (0.0.0.0 reaches this machine), 10/8, 100.64/10 (shared), 127/8, 169.254/16,
// 172.16/12, 192.168/16.
bool internal_v4(const unsigned char* b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool internal_v6(const unsigned char* b) {
  static const std::array<unsigned char, 16> kZero{};
  if (std::memcmp(b, kZero.data(), 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                                                 // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                                 // fe80::/10
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms.
  const bool mapped = std::memcmp(b, kZero.data(), 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
  const bool compatible = std::memcmp(b, kZero.data(), 12) == 0;
  return (mapped || compatible) && internal_v4(b + 12);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

bool is_internal_ip(std::string_view address) {
  const std::string text(address);
  unsigned char buffer[16];
  // inet_pton takes only the full dotted form for IPv4, so "2130706433" is no address here;
  // internal_address_refusal leaves such forms to getaddrinfo.
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return internal_v4(buffer);
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return internal_v6(buffer);
  return false;
}

std::string internal_address_refusal(std::string_view url) {
  if (settings()->allow_private_addresses) return {};
  std::string host = net::url_host(url);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  if (is_internal_ip(host)) return "地址 " + host + " 属于本机或内网";
  // Browsers answer localhost and every name under it from this machine.
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
    return "地址 " + host + " 属于本机";
  // Every address the name resolves to counts ("localhost", names that point inward, and
  // numeric forms such as 2130706433 that the resolver reads as an address).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  // Owns the list from here on, so the early return inside the loop frees it too.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    bool internal = false;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      internal = internal_v4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      internal = internal_v6(reinterpret_cast<const unsigned char*>(&in6->sin6_addr));
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    // One internal address is enough to refuse, even if the others are public.
    if (internal) return "地址 " + host + " (" + text + ") 属于本机或内网";
  }
  return {};
}

std::string registrable_domain(std::string_view host_in) {
  std::string host(host_in);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  unsigned char v4[4];
  if (host.find(':') != std::string::npos || inet_pton(AF_INET, host.c_str(), v4) == 1) return host;
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() <= 2) return host;
  static const std::set<std::string> kSecondLevel = {"ac",  "co",  "com", "edu", "gob", "go",  "gov", "int",
                                                     "ltd", "mil", "ne",  "net", "nic", "or",  "org", "plc",
                                                     "sch", "nom", "biz", "info"};
  std::size_t keep = 2;
  const std::string& tld = labels.back();
  if (tld.size() == 2 && kSecondLevel.count(labels[labels.size() - 2])) keep = 3;
  std::string out;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) out += (out.empty() ? "" : ".") + labels[i];
  return out;
}

bool same_site(std::string_view host_a, std::string_view host_b) {
  const std::string a = registrable_domain(host_a), b = registrable_domain(host_b);
  // Two hosts that both reduce to nothing are not the same site.
  return !a.empty() && a == b;
}

}  // namespace zelvo::webapi
