// Element queries and actions, run by the engine in the frame's isolated world.
#include "cdp/locator.hpp"

#include "cdp/error.hpp"
#include "cdp/frame.hpp"
#include "cdp/page.hpp"
#include "cdp/page_script.hpp"
#include "cdp/state.hpp"

#include <thread>

namespace zelvo::cdp {

Frame Locator::frame() const { return Frame(page_, session_, frame_id_); }

std::string Locator::description() const {
  switch (kind_) {
    case Kind::Css:
      return query_;
    case Kind::Role:
      return "role " + query_ + " \"" + name_ + "\"";
    case Kind::Text:
      return "text \"" + query_ + "\"";
  }
  return query_;
}

Json Locator::query_json() const {
  switch (kind_) {
    case Kind::Css:
      return {{"kind", "css"}, {"sel", query_}};
    case Kind::Role:
      return {{"kind", "role"}, {"role", query_}, {"name", name_}};
    case Kind::Text:
      return {{"kind", "text"}, {"text", query_}};
  }
  return {};
}

Json Locator::run(const std::string& op, Json extra, std::optional<Ms> timeout) const {
  Json a = extra.is_object() ? std::move(extra) : Json::object();
  a["op"] = op;
  a["q"] = query_json();
  return page_->run(session_, frame_id_, std::string(page_script_call()), Json::array({{{"value", a}}}),
                    page_->deadline(timeout));
}

namespace {

Json need_found(const Json& r, const Locator& l) {
  if (!r.is_object() || !r.value("found", false)) throw Error("no element matches " + l.description());
  return r;
}

Rect rect_of(const Json& r) {
  return {r.value("x", 0.0), r.value("y", 0.0), r.value("width", 0.0), r.value("height", 0.0)};
}

}  // namespace

std::vector<int> count_each(const std::vector<Locator>& locators, std::optional<Ms> timeout) {
  std::vector<int> counts(locators.size(), -1);
  if (locators.empty()) return counts;
  auto deadline = locators.front().page_->deadline(timeout);
  auto left = [&] { return std::max(Ms(1), std::chrono::duration_cast<Ms>(deadline - Clock::now())); };
  std::vector<Connection::PendingPtr> pending(locators.size());
  std::vector<int> contexts(locators.size(), 0);
  const std::string fn(page_script_call());
  for (std::size_t i = 0; i < locators.size(); ++i) {
    const Locator& l = locators[i];
    try {
      {
        std::lock_guard lock(l.page_->browser->mu);
        if (l.page_->closed || l.session_->closed) continue;
      }
      contexts[i] = l.page_->world(l.session_, l.frame_id_, deadline);
      Json a = {{"op", "count"}, {"q", l.query_json()}};
      pending[i] = l.page_->conn()->send("Runtime.callFunctionOn",
                                         {{"functionDeclaration", fn},
                                          {"executionContextId", contexts[i]},
                                          {"arguments", Json::array({{{"value", a}}})},
                                          {"returnByValue", true},
                                          {"awaitPromise", true}},
                                         l.session_->id);
    } catch (const TargetClosedError&) {
    }
  }
  for (std::size_t i = 0; i < locators.size(); ++i) {
    if (!pending[i]) continue;
    try {
      Json r = locators[i].page_->conn()->wait(pending[i], deadline);
      const Json& v = r["result"]["value"];
      if (!r.contains("exceptionDetails") && v.is_number()) {
        counts[i] = v.get<int>();
        continue;
      }
      if (r.contains("exceptionDetails")) {
        auto text = exception_text(r["exceptionDetails"]);
        if (text.find("SyntaxError") != std::string::npos || text.find("selector") != std::string::npos)
          throw Error("script failed: " + text);
      }
    } catch (const TargetClosedError&) {
      continue;
    } catch (const TimeoutError&) {
      throw;
    } catch (const Error& e) {
      std::string m = e.what();
      if (m.find("script failed") != std::string::npos) throw;
    }
    // The document changed meanwhile: ask once more on its own.
    try {
      counts[i] = locators[i].count(left());
    } catch (const TargetClosedError&) {
    }
  }
  return counts;
}

int Locator::count(std::optional<Ms> timeout) const {
  Json r = run("count", {}, timeout);
  return r.is_number() ? r.get<int>() : 0;
}

bool Locator::is_visible(std::optional<Ms> timeout) const {
  Json r = run("visible", {}, timeout);
  return r.is_boolean() && r.get<bool>();
}

std::optional<Rect> Locator::bounding_box(std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  Json r = run("box", {}, timeout);
  if (!r.is_object() || !r.value("found", false) || !r.value("hasBox", false)) return std::nullopt;
  Rect box = rect_of(r["rect"]);
  Point off = page_->frame_offset(session_, frame_id_, deadline);
  box.x += off.x;
  box.y += off.y;
  return box;
}

std::string Locator::text(std::optional<Ms> timeout) const {
  Json r = need_found(run("text", {}, timeout), *this);
  return r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

std::string Locator::input_value(std::optional<Ms> timeout) const {
  Json r = need_found(run("value", {}, timeout), *this);
  return r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

void Locator::scroll_into_view(std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  page_->scroll_frame_into_view(session_, frame_id_, deadline);
  need_found(run("scroll", {}, timeout), *this);
}

void Locator::focus(std::optional<Ms> timeout) const { need_found(run("focus", {}, timeout), *this); }

void Locator::fill(const std::string& value, std::optional<Ms> timeout) const {
  need_found(run("fill", {{"value", value}}, timeout), *this);
}

void Locator::dispatch_click(std::optional<Ms> timeout) const { need_found(run("domclick", {}, timeout), *this); }

void Locator::click(const ClickOptions& options) const {
  auto deadline = page_->deadline(options.timeout);
  auto left = [&] { return std::max(Ms(1), std::chrono::duration_cast<Ms>(deadline - Clock::now())); };
  std::string reason = "no element matches " + description();
  bool frame_scrolled = false;
  for (int attempt = 0;; ++attempt) {
    try {
      if (!frame_scrolled && frame_id_ != page_->target_id) {
        page_->scroll_frame_into_view(session_, frame_id_, deadline);
        frame_scrolled = true;
      }
      Json r = run("actionable", {{"force", options.force}}, left());
      if (r.is_object() && r.value("found", false)) {
        if (r.value("ok", false)) {
          Rect box = rect_of(r["rect"]);
          Point off = page_->frame_offset(session_, frame_id_, deadline);
          Point c = box.center();
          Page page(page_);
          page.mouse_move(c.x + off.x, c.y + off.y, options.move_steps);
          for (int i = 1; i <= std::max(1, options.click_count); ++i) {
            page.mouse_down(options.button, i);
            page.mouse_up(options.button, i);
          }
          return;
        }
        reason = r.value("reason", std::string("element is not ready"));
      }
    } catch (const TimeoutError&) {
      break;
    }
    if (Clock::now() + Ms(20) >= deadline) break;
    // Back off a little: 0, 20, 50, 100, 100 … ms between tries.
    static const int waits[] = {0, 20, 50, 100};
    std::this_thread::sleep_for(Ms(waits[std::min(attempt, 3)]));
    page_->check_open();
  }
  throw TimeoutError("click on " + description() + " timed out: " + reason);
}

Bytes Locator::screenshot(std::optional<Ms> timeout) const {
  auto deadline = page_->deadline(timeout);
  scroll_into_view(timeout);
  auto box = bounding_box(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
  if (!box) throw Error("element has no box to photograph: " + description());
  return page_->screenshot(*box, deadline);
}

Json Locator::evaluate(const std::string& function, const Json& arg, std::optional<Ms> timeout) const {
  std::string decl = "function(a) { return globalThis.__zelvoCdp.withFirst(a, (" + function + ")); }";
  Json a = {{"q", query_json()}, {"arg", arg}};
  Json r = page_->run(session_, frame_id_, decl, Json::array({{{"value", a}}}), page_->deadline(timeout));
  return need_found(r, *this)["value"];
}

}  // namespace zelvo::cdp
