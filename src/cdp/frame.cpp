// Frames of a tab.
#include "cdp/frame.hpp"

#include "cdp/error.hpp"
#include "cdp/page.hpp"
#include "cdp/state.hpp"

namespace zelvo::cdp {

namespace {

// Linear search of the frames this session knows. The returned pointer points into s.frames, so
// callers take the browser's lock first and copy what they need before releasing it.
const FrameInfo* find_info(const SessionState& s, const std::string& id) {
  for (auto& f : s.frames)
    if (f.id == id) return &f;
  return nullptr;
}

}  // namespace

std::string Frame::name() const {
  std::lock_guard lock(page_->browser->mu);
  auto* f = find_info(*session_, id_);
  return f ? f->name : std::string();
}

std::string Frame::url() const {
  // The main frame's URL comes from the page; any other frame is asked for its own location.href,
  // which means a script call. An answer that is not a string becomes "".
  if (is_main()) return page().url();
  Json u = evaluate("() => location.href");
  return u.is_string() ? u.get<std::string>() : std::string();
}

// The main frame carries the same id as its tab's target.
bool Frame::is_main() const { return id_ == page_->target_id; }

bool Frame::is_out_of_process() const { return session_->parent_session.size() > 0; }

// A cheap check of the closed flags comes first; only an iframe in an open tab needs the frame
// list.
bool Frame::is_detached() const {
  {
    // The block ends the lock before page_->frames(), so the browser's state is not held locked
    // while the list is gathered.
    std::lock_guard lock(page_->browser->mu);
    if (page_->closed || session_->closed) return true;
    if (is_main()) return false;
  }
  try {
    // Id and session must both match: a frame now listed under another session makes this handle
    // detached. An Error while listing, a TimeoutError included, also leads to true.
    for (auto& f : page_->frames(page_->deadline({})))
      if (f.id_ == id_ && f.session_ == session_) return false;
  } catch (const Error&) {
  }
  return true;
}

Page Frame::page() const { return Page(page_); }

std::string Frame::parent_id() const {
  std::lock_guard lock(page_->browser->mu);
  auto* f = find_info(*session_, id_);
  return f ? f->parent_id : std::string();
}

Json Frame::evaluate(const std::string& function, const Json& arg, std::optional<Ms> timeout) const {
  // The argument is wrapped as a one-element list, so arg 5 is passed as [{"value": 5}].
  return page_->run(session_, id_, function, Json::array({{{"value", arg}}}), page_->deadline(timeout));
}

Locator Frame::locator(const std::string& selector) const {
  return Locator(page_, session_, id_, Locator::Kind::Css, selector, {});
}

Locator Frame::get_by_role(const std::string& role, const std::string& name) const {
  return Locator(page_, session_, id_, Locator::Kind::Role, role, name);
}

Locator Frame::get_by_text(const std::string& text) const {
  return Locator(page_, session_, id_, Locator::Kind::Text, text, {});
}

Point Frame::viewport_offset(std::optional<Ms> timeout) const {
  return page_->frame_offset(session_, id_, page_->deadline(timeout));
}

}  // namespace zelvo::cdp
