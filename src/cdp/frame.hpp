#pragma once
// A frame of a tab: the main frame, a same-process iframe or an out-of-process one.
#include "cdp/locator.hpp"
#include "cdp/types.hpp"
#include "core/json.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zelvo::cdp {

struct PageState;
struct SessionState;
class Page;

class Frame {
 public:
  const std::string& id() const { return id_; }
  std::string name() const;  // the frame's name attribute ("" when none)
  std::string url() const;
  bool is_main() const;
  bool is_out_of_process() const;
  // True once the frame left its tab (its iframe was removed or the tab navigated).
  bool is_detached() const;
  Page page() const;
  // The parent frame's id ("" for the main frame).
  std::string parent_id() const;

  // Runs a function source in the frame's isolated world with one JSON argument.
  Json evaluate(const std::string& function, const Json& arg = nullptr, std::optional<Ms> timeout = {}) const;

  Locator locator(const std::string& selector) const;
  Locator get_by_role(const std::string& role, const std::string& name) const;
  Locator get_by_text(const std::string& text) const;

  // Offset of this frame's viewport inside the tab's viewport (0,0 for the main frame).
  Point viewport_offset(std::optional<Ms> timeout = {}) const;

 private:
  friend class Page;
  friend class Locator;
  friend struct PageState;
  Frame(std::shared_ptr<PageState> page, std::shared_ptr<SessionState> session, std::string id)
      : page_(std::move(page)), session_(std::move(session)), id_(std::move(id)) {}
  std::shared_ptr<PageState> page_;
  std::shared_ptr<SessionState> session_;
  std::string id_;
};

}  // namespace zelvo::cdp
