#pragma once
// The web page steps (mouse, keyboard, clear, scraper, clipboard, ocr, set_variable) on
// the automation browser that the runner attached, and the element search they share.
//
//   install_web_browser(engine);   // or, piece by piece:
//   engine.browser = make_cdp_browser_connector();
//   register_web_executors(engine.executors);
#include "cdp/browser.hpp"
#include "core/step_kind.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

using TableRows = std::vector<std::vector<std::string>>;

struct WebStepOptions {
  // Stores scraped rows (header first) with the step's SQL template; true when stored.
  // Default: the table store with the connection settings of db_config.json.
  std::function<bool(StepContext&, const std::string& sql, const TableRows& rows)> store_rows;
  // The picture the web OCR step recognises (overwritten each time).
  std::filesystem::path ocr_picture = "temp_ocr.png";
  // X display of the clipboard; empty: $DISPLAY.
  std::string display;
};

void register_web_executors(ExecutorRegistry& registry, WebStepOptions options = {});
// The descriptions of the web step types, in the order of the editor's add buttons.
const std::vector<StepKind>& web_step_kinds();

struct Engine;
// The DevTools connector, the debug port of ZELVO_CHROME_DEBUG_PORT (default 9222) and
// the web executors, set on the engine.
void install_web_browser(Engine& engine, WebStepOptions options = {});

// The first tab (in order) whose main frame or one of whose frames has a match of the
// selector, brought to the front; no waiting. Nothing found: tab is null.
struct FoundElement {
  std::shared_ptr<BrowserTab> tab;
  std::optional<cdp::Locator> element;
};
FoundElement find_element_globally(BrowserSession& session, const std::string& selector);
// The same search over the given tabs without bringing one to the front: the index of the
// tab, the first match there and that frame's match count.
struct GlobalMatch {
  std::size_t tab = 0;
  cdp::Locator element;
  int count = 0;
};
std::optional<GlobalMatch> locate_globally(const std::vector<cdp::Page>& pages, const std::string& selector);

// The rows of the table (its id, or a CSS selector) in the first frame that has it,
// searching into reachable iframes too; nullopt when no frame has rows.
std::optional<TableRows> get_table_data(const cdp::Page& page, const std::string& table);
// Clicks the first visible match of the selector in the tab's frames; true when clicked.
bool do_next(const cdp::Page& page, const std::string& selector);

// Whether the element that has the keyboard focus in the tab is a password field
// (true also when it cannot be told apart, for an out-of-process frame that has one).
bool focused_on_password_field(const cdp::Page& page);

}  // namespace zelvo::rpa_engine
