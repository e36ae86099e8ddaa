// The red dot that shows where the robot's pointer is, and the page-side record of the
// last pointer position.
#include "rpa_engine/steps/web_step_parts.hpp"
#include "core/ignored.hpp"

namespace zelvo::rpa_engine::web {

namespace {

// The dot hangs under the document element, after the body: the page's own structure
// (body > div:last-child, :nth-child) stays as its author made it, and the element
// engine leaves marked elements out of every query.
// Returns the document's readyState; a document still loading gets no dot yet.
const char* const kOverlayScript = R"JS(() => {
  const state = document.readyState;
  if (state === 'loading') return state;
  if (document.getElementById('rpa-pointer')) return state;
  if (!document.body || !document.documentElement) return state;
  const dot = document.createElement('div');
  dot.id = 'rpa-pointer';
  dot.setAttribute('data-zelvo-mark', '');
  dot.style.cssText = 'position:fixed; width:20px; height:20px; background:rgba(255,0,0,0.5); border: 2px solid red; border-radius:50%; z-index:999999; pointer-events:none; transition: background 0.1s, transform 0.1s; transform: translate(-50%, -50%);';
  document.documentElement.appendChild(dot);
  document.addEventListener('mousemove', (e) => {
    dot.style.left = e.clientX + 'px';
    dot.style.top = e.clientY + 'px';
  }, true);
  document.addEventListener('mousedown', () => {
    dot.style.background = 'rgba(0,255,0,0.7)';
    dot.style.borderColor = 'green';
    dot.style.transform = 'translate(-50%, -50%) scale(0.7)';
  }, true);
  document.addEventListener('mouseup', () => {
    dot.style.background = 'rgba(255,0,0,0.5)';
    dot.style.borderColor = 'red';
    dot.style.transform = 'translate(-50%, -50%) scale(1)';
  }, true);
  return state;
})JS";

// Reads the last position, then installs the tracker when the page has none.
const char* const kTrackerScript = R"JS(() => {
  const p = window._lastMousePos;
  const last = p && typeof p.x === 'number' && typeof p.y === 'number' ? {x: p.x, y: p.y} : {x: 0, y: 0};
  if (!window._mouseListenerAttached) {
    window._mouseListenerAttached = true;
    window._lastMousePos = window._lastMousePos || {x: 0, y: 0};
    document.addEventListener('mousemove', (e) => {
      window._lastMousePos = {x: e.clientX, y: e.clientY};
    }, true);
  }
  return last;
})JS";

}  // namespace

bool install_pointer_overlay(const cdp::Page& page) {
  const Json state = page.evaluate(kOverlayScript, nullptr, cdp::Ms(3000));
  return state == "interactive" || state == "complete";
}

cdp::Point track_pointer(const cdp::Page& page) {
  try {
    const Json p = page.evaluate(kTrackerScript, nullptr, cdp::Ms(3000));
    if (p.is_object() && p.value("x", Json()).is_number() && p.value("y", Json()).is_number())
      return {p["x"].get<double>(), p["y"].get<double>()};
  } catch (...) {
    ignore_exception("读取指针位置");
  }
  return {0, 0};
}

}  // namespace zelvo::rpa_engine::web
