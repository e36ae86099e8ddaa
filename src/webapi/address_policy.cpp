#include "webapi/address_policy.hpp"

#include "core/settings.hpp"
#include "webapi/http_client.hpp"

#include <atomic>
#include <cctype>
#include <iostream>

namespace zelvo::webapi {

std::string insecure_address_refusal(std::string_view url_in) {
  std::string url(url_in);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.erase(0, 1);
  // An address without a scheme is spoken as plain http.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "ws") return {};
  if (url_is_loopback(url)) return {};
  std::string host = url_host(url);
  if (host.empty()) host = url;
  if (settings()->allow_insecure_http) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      std::clog << "[WebAPI] 警告: 已设置 ZELVO_ALLOW_INSECURE_HTTP，令牌和密码将以明文发送到 " << host
                << " (warning: tokens and passwords travel unencrypted)" << std::endl;
    return {};
  }
  return "拒绝通过未加密的 " + scheme + ":// 连接非本机地址 " + host +
         "：令牌和密码会以明文传输。请改用 https:// 或 wss://，或设置 ZELVO_ALLOW_INSECURE_HTTP=1 "
         "(refused: plain " + scheme + ":// to a host outside the loopback range)";
}

}  // namespace zelvo::webapi
