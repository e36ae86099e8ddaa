// The red dot that shows where the robot's pointer is, and the page-side record of the
// last pointer position.
#include "rpa_engine/steps/web_step_parts.hpp"

namespace zelvo::engine::web {

namespace {

const char* const kOverlayScript = R"JS(() => {
  if (document.getElementById('rpa-pointer')) return false;
  if (!document.body) return false;
  const dot = document.createElement('div');
  dot.id = 'rpa-pointer';
  dot.style.cssText = 'position:fixed; width:20px; height:20px; background:rgba(255,0,0,0.5); border: 2px solid red; border-radius:50%; z-index:999999; pointer-events:none; transition: background 0.1s, transform 0.1s; transform: translate(-50%, -50%);';
  document.body.appendChild(dot);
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
  return true;
})JS";

const char* const kLastPointerScript = R"JS(() => {
  const p = window._lastMousePos;
  return p && typeof p.x === 'number' ? p : {x: 0, y: 0};
})JS";

const char* const kTrackerScript = R"JS(() => {
  if (window._mouseListenerAttached) return false;
  window._mouseListenerAttached = true;
  window._lastMousePos = window._lastMousePos || {x: 0, y: 0};
  document.addEventListener('mousemove', (e) => {
    window._lastMousePos = {x: e.clientX, y: e.clientY};
  }, true);
  return true;
})JS";

}  // namespace

void install_pointer_overlay(const cdp::Page& page) { page.evaluate(kOverlayScript, nullptr, cdp::Ms(3000)); }

cdp::Point last_tracked_pointer(const cdp::Page& page) {
  try {
    const Json p = page.evaluate(kLastPointerScript, nullptr, cdp::Ms(3000));
    if (p.is_object() && p.value("x", Json()).is_number() && p.value("y", Json()).is_number())
      return {p["x"].get<double>(), p["y"].get<double>()};
  } catch (...) {
  }
  return {0, 0};
}

void install_mouse_tracker(const cdp::Page& page) {
  try {
    page.evaluate(kTrackerScript, nullptr, cdp::Ms(3000));
  } catch (...) {
  }
}

}  // namespace zelvo::engine::web
