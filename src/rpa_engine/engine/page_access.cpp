/*
 * Reaches the optional page and session operations by a run-time cast and throws when the object's
 * class does not implement them.
 */
#include "rpa_engine/engine/page_access.hpp"

#include <stdexcept>

namespace zelvo::rpa_engine {

PageAccess& page_access(BrowserTab& tab) {
  if (auto* p = dynamic_cast<PageAccess*>(&tab)) return *p;
  throw std::runtime_error("浏览器控制模块不支持页面脚本");
}

TabOpener& tab_opener(BrowserSession& session) {
  if (auto* p = dynamic_cast<TabOpener*>(&session)) return *p;
  throw std::runtime_error("浏览器控制模块不支持新建标签页");
}

std::string read_body_text(BrowserTab& tab, std::chrono::milliseconds timeout) {
  // A result that is no JSON string is treated like an empty page.
  const Json v = page_access(tab).evaluate("() => document.body ? document.body.innerText : ''", nullptr, timeout);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace zelvo::rpa_engine
