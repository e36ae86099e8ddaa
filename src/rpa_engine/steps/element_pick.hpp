#pragma once
// Picking a web element for a step instead of typing its selector: the pick overlay on a
// tab of the automation browser, then the proposed selectors checked the way the step
// that will use them searches, and match counts of typed selectors. Every call blocks
// for its time-outs only: run them on a worker thread.
#include "cdp/browser.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zelvo::rpa_engine {

// How the step that gets the selector looks for its element.
enum class PickPurpose {
  Element,     // mouse, keyboard, clear: every tab, the main frame first, then the frames
  MainFrame,   // set_variable, ocr: the current tab's main frame only
  NextButton,  // the scraper's next-page control: the tab's frames in order
  Table,       // the scraper's table: id or plain CSS, snapped to the enclosing table
};

struct WebPick {
  enum class Status { Picked, Cancelled, Failed };
  Status status = Status::Failed;
  std::string selector;  // for a table: its bare id when it has a stable one
  // Matches where the step looks (0 when it finds nothing there).
  int count = 0;
  // The step's search, given this selector, finds the picked element.
  bool verified = false;
  bool in_frame = false;
  std::string url;      // the tab's address
  std::string element;  // what was picked: tag#id "text"
  std::string error;    // Failed: why; Picked and not verified: what the step would do
};

// The tab a step with this address runs on: the first tab of the browser's first context
// whose address or title holds it (case-insensitive), else the last tab. None: no tab.
std::optional<cdp::Page> tab_for_address(const cdp::Browser& browser, const std::string& address);

// Brings the tab for `address` to the front, installs the pick overlay in all its frames and
// waits for a click (Picked), Esc or `cancelled()` (Cancelled), a closed tab or the time-out
// (Failed). The pick is then checked as the step searches and the first candidate that
// finds the picked element is taken.
WebPick pick_web_element(const cdp::Browser& browser, PickPurpose purpose, const std::string& address,
                         const std::function<bool()>& cancelled,
                         std::chrono::milliseconds timeout = std::chrono::minutes(10));

// Where a typed selector matches for the step: the count there, and whether it is inside a
// frame. error: the selector cannot be read.
struct SelectorCount {
  int count = 0;
  bool in_frame = false;
  std::string error;
};
SelectorCount count_for_step(const cdp::Browser& browser, PickPurpose purpose, const std::string& selector,
                             const std::string& address);

}  // namespace zelvo::rpa_engine
