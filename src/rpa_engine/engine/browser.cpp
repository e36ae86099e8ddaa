/*
 * Supplies the failing defaults: a tab class without its own screenshot code and the placeholder
 * connector both throw a readable error.
 */
#include "rpa_engine/engine/browser.hpp"

#include <stdexcept>

namespace zelvo::rpa_engine {

std::vector<std::uint8_t> BrowserTab::screenshot_png() { throw std::runtime_error("该标签页不支持截图"); }

std::unique_ptr<BrowserSession> UnavailableBrowserConnector::attach(int port, std::chrono::milliseconds) {
  throw std::runtime_error("浏览器控制模块不可用，无法连接 http://127.0.0.1:" + std::to_string(port));
}

}  // namespace zelvo::rpa_engine
