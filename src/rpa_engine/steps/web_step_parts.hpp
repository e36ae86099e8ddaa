#pragma once
// Pieces shared by the web step units (not part of the engine's interface).
#include "cdp/browser.hpp"
#include "rpa_engine/engine/step_executor.hpp"
#include "rpa_engine/steps/web_steps.hpp"

#include <string>

namespace zelvo::rpa_engine::web {

// The cdp page of the step's current tab.
const cdp::Page& current_page(const StepContext& ctx);
// Waits on the step's tab; throws when the tab or the browser goes away meanwhile.
void wait_on_tab(const StepContext& ctx, cdp::Ms duration);
// The step's wait, the tab's DOMContentLoaded and the pointer overlay.
void prelude(StepContext& ctx);

// Page-side marks: the pointer overlay and the mouse-position tracker. The overlay
// goes into a document that reached DOMContentLoaded (then true; false while loading).
bool install_pointer_overlay(const cdp::Page& page);
// The last pointer position the page's tracker saw ({0, 0} when none), installing the
// tracker when the page has none yet.
cdp::Point track_pointer(const cdp::Page& page);

void pause(double seconds);
std::string num_text(double v);

StepResult scraper_step(StepContext& ctx, const WebStepOptions& options);
StepResult clipboard_step(StepContext& ctx, const WebStepOptions& options);
StepResult ocr_step(StepContext& ctx, const WebStepOptions& options);

}  // namespace zelvo::rpa_engine::web
