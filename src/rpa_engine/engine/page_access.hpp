#pragma once
// Page operations beyond the engine's BrowserTab that the result steps need: going to an
// address, running a script, opening a new tab. The browser layer's tab class also
// implements PageAccess and its session class also implements TabOpener; the steps reach
// them from the engine's BrowserTab and BrowserSession with the helpers below.
//
// Errors are exceptions with a readable message; every call honours its time-out.
#include "core/json.hpp"
#include "rpa_engine/engine/browser.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zelvo::rpa_engine {

class PageAccess {
 public:
  virtual ~PageAccess() = default;
  // Goes to `url` and waits for DOMContentLoaded; throws on failure or time-out.
  virtual void navigate(const std::string& url, std::chrono::milliseconds timeout) = 0;
  // Calls the JavaScript function `function` (source text such as "(arg) => ...") in the
  // page's main frame with `arg` and returns its result as JSON.
  virtual Json evaluate(const std::string& function, const Json& arg, std::chrono::milliseconds timeout) = 0;
};

class TabOpener {
 public:
  virtual ~TabOpener() = default;
  // Opens a new blank tab in the session's first browser context.
  virtual std::shared_ptr<BrowserTab> open_tab() = 0;
};

// What the data steps need from a tab of the automation browser. The browser layer
// implements it for its own tab type; every call throws std::exception with a readable
// message on failure.
class WebDataAccess {
 public:
  virtual ~WebDataAccess() = default;
  // Scrolls the element into view (2000 ms) and fills it with the text (focus, replace
  // the content, input events; 5000 ms). The selector must match exactly one element
  // in the tab's main frame.
  virtual void fill(BrowserTab& tab, const std::string& selector, const std::string& value) = 0;
  // Scrolls the element into view (2000 ms, exactly one match), then returns its
  // `value` when that is not empty, else its visible text; empty when there is none.
  virtual std::string read_value(BrowserTab& tab, const std::string& selector) = 0;
  // Clicks the page at viewport coordinates (CSS pixels).
  virtual void click_at(BrowserTab& tab, double x, double y) = 0;
  // Presses a key with modifiers by its W3C name, e.g. "Control+v".
  virtual void press(BrowserTab& tab, const std::string& keys) = 0;
};

// The page operations of a tab; throws when the browser layer offers none.
PageAccess& page_access(BrowserTab& tab);
// The tab opener of a session; throws when the browser layer offers none.
TabOpener& tab_opener(BrowserSession& session);

// The rendered text of the page's body (empty when it has no body).
std::string read_body_text(BrowserTab& tab, std::chrono::milliseconds timeout);

}  // namespace zelvo::rpa_engine
