#pragma once
// The pick overlay of a tab: installed into every frame (out-of-process ones included),
// it outlines the element under the pointer with a proposed selector and its match count;
// a click picks the element, Esc cancels. While it is installed the page receives no
// pointer, mouse or key events. The caller polls; nothing here waits for the user.
#include "cdp/locator.hpp"
#include "cdp/page.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::cdp {

// The overlay's script: "(a) => …" run with Frame::evaluate.
std::string_view pick_overlay_script();

struct PickedElement {
  std::string frame_id;
  bool in_main_frame = true;
  // Selectors in the order of preference, each unique in the picked element's document.
  std::vector<std::string> candidates;
  std::string element;  // what was picked, for messages: tag#id "text"
  std::string tag;
  Rect box;             // in the frame's viewport
};

class PickOverlay {
 public:
  enum class State { Picking, Picked, Cancelled };
  // table: the pick snaps to the enclosing table and proposes plain CSS only.
  PickOverlay(Page page, bool table);
  ~PickOverlay();
  PickOverlay(const PickOverlay&) = delete;
  PickOverlay& operator=(const PickOverlay&) = delete;

  // Installs the overlay where it is missing (new frames, documents that navigated) and
  // reads every frame's state. Throws when the tab is gone.
  State poll();
  const std::optional<PickedElement>& picked() const { return picked_; }
  // Takes the overlay out of every frame (the picked element stays known to its frame).
  void remove();

  // Whether the first match of the locator is the element picked in its frame.
  static bool is_picked(const Locator& locator);

 private:
  Page page_;
  bool table_;
  bool removed_ = false;
  std::optional<PickedElement> picked_;
};

// The proposal for the element at a point of one frame's viewport, without picking
// (used to measure the overlay's cost per pointer move).
Json propose_at(const Frame& frame, double x, double y, bool table = false);

}  // namespace zelvo::cdp
