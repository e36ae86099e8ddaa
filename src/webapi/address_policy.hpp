#pragma once
// Which service addresses the client may speak to with its tokens and passwords.
#include <string>
#include <string_view>

namespace zelvo::webapi {

// Why a service address must not be used, empty when it may. Plain http:// and ws://
// (or no scheme) to a host outside the loopback range (127.0.0.0/8, ::1, "localhost")
// would carry tokens and passwords in clear text: refused unless ZELVO_ALLOW_INSECURE_HTTP
// is set, which logs a warning once. Decided from the address alone, before anything is
// resolved or connected.
std::string insecure_address_refusal(std::string_view url);

// Whether an IP address in text form (IPv4 or IPv6) is loopback, private, link-local,
// shared (100.64.0.0/10) or unspecified, IPv4-mapped IPv6 forms included. False for
// anything that is no address.
bool is_internal_ip(std::string_view address);

// Why a link or redirect to this http(s) address must not be followed, empty when it may:
// its host is, or resolves to, a loopback, private, link-local or unspecified address (so a
// page cannot send the program to the machine's or the office network's own services).
// ZELVO_ALLOW_PRIVATE_ADDRESSES=1 allows them. A host that does not resolve is left to the
// request, which then fails on its own.
std::string internal_address_refusal(std::string_view url);

// The registrable part of a host name ("news.example.com.cn" -> "example.com.cn"): the last
// two labels, or three under the usual second-level domains of country codes ("com.cn",
// "co.uk", "ac.jp" …). An IP address is its own. Lower case, without a trailing dot.
std::string registrable_domain(std::string_view host);
// Whether two hosts belong to the same site (the same registrable domain).
bool same_site(std::string_view host_a, std::string_view host_b);

}  // namespace zelvo::webapi
