#pragma once
// A browser tab: address, title, navigation, frames, input and screenshots.
#include "cdp/frame.hpp"
#include "cdp/locator.hpp"
#include "cdp/types.hpp"
#include "core/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::cdp {

struct PageState;

// Input events sent to a tab whose answers are still to come (Page::start_mouse_move).
// wait() checks them and throws the first error; without wait() nobody looks.
class SentInput {
 public:
  struct State;  // the pending answers (internal to the client)
  explicit SentInput(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void wait() const;

 private:
  std::shared_ptr<State> state_;
};

class Page {
 public:
  const std::string& target_id() const;
  std::string context_id() const;
  std::string url() const;    // the main frame's address
  std::string title() const;
  bool is_closed() const;

  void bring_to_front() const;
  void close() const;

  // Goes to the address and waits for its DOMContentLoaded. Throws on a navigation
  // error (net::ERR_…) or a time-out.
  void navigate(const std::string& url, std::optional<Ms> timeout = {}) const;
  // Returns once the main frame's document reached the state (at once when it has).
  void wait_for_load_state(LoadState state = LoadState::DomContentLoaded, std::optional<Ms> timeout = {}) const;
  // Sleeps; fails early when the tab closes.
  void wait(Ms duration) const;

  // Frames: the main frame first, then every other frame (out-of-process ones
  // included) in document order.
  Frame main_frame() const;
  std::vector<Frame> frames() const;

  // A function source, e.g. "(arg) => document.title", run in the main frame's
  // isolated world with `arg`; the JSON result (undefined -> null).
  Json evaluate(const std::string& function, const Json& arg = nullptr, std::optional<Ms> timeout = {}) const;
  // The same in the page's own world, where the page's scripts and their variables live.
  Json evaluate_in_main_world(const std::string& function, const Json& arg = nullptr,
                              std::optional<Ms> timeout = {}) const;

  // Element lookup in the main frame (see Locator).
  Locator locator(const std::string& selector) const;
  Locator get_by_role(const std::string& role, const std::string& name) const;
  Locator get_by_text(const std::string& text) const;

  // Mouse at viewport coordinates. move() goes from the last position in `steps`
  // even steps (at least one). The events of one call go out together and their
  // answers are checked after the last: one round trip, not one per event.
  void mouse_move(double x, double y, int steps = 1) const;
  // The same moves without waiting for their answers: the caller may pause meanwhile
  // and checks them with wait().
  SentInput start_mouse_move(double x, double y, int steps = 1) const;
  void mouse_down(MouseButton button = MouseButton::Left, int click_count = 1) const;
  void mouse_up(MouseButton button = MouseButton::Left, int click_count = 1) const;
  // Moves there in `move_steps` steps and presses and releases `click_count` times.
  void click(double x, double y, MouseButton button = MouseButton::Left, int click_count = 1,
             int move_steps = 1) const;
  void dblclick(double x, double y) const { click(x, y, MouseButton::Left, 2); }
  Point mouse_position() const;

  // Key presses by W3C key name with modifiers: "Enter", "a", "Control+a", "Shift+Tab",
  // "Control+Shift+ArrowLeft". Throws Error for a key name it does not know.
  void press(const std::string& combination) const;
  // Text input without key events (Input.insertText), into the focused element.
  void insert_text(const std::string& text) const;
  // Types each character as key presses where the key table has it, else inserts it.
  void type(const std::string& text) const;

  // PNG of the visible viewport, or of a region in viewport coordinates.
  Bytes screenshot(std::optional<Rect> clip = {}) const;
  // Viewport size in CSS pixels.
  Rect viewport() const;

  // The dialogs answered so far (alert/confirm/prompt are accepted so they never block).
  std::vector<Dialog> dialogs() const;

  bool operator==(const Page& other) const { return state_ == other.state_; }

 private:
  friend class Context;
  friend class Browser;
  friend class Frame;
  friend class Locator;
  explicit Page(std::shared_ptr<PageState> state) : state_(std::move(state)) {}
  std::shared_ptr<PageState> state_;
};

}  // namespace zelvo::cdp
