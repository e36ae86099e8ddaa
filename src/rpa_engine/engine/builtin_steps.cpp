/*
 * Carries out closing the current tab and sleeping, with the tab, the wait time and the log taken
 * from the step context.
 */
#include "rpa_engine/engine/builtin_steps.hpp"

#include "core/text.hpp"

#include <exception>

namespace zelvo::rpa_engine {

StepResult close_tab_step(StepContext& ctx) {
  if (!ctx.browser.page) {
    ctx.log("      ⚠️ 无活动页面可关闭");
    return {};
  }
  try {
    // When this throws, the context keeps its page, so the tab stays the current one.
    ctx.browser.page->close();
  } catch (const std::exception& e) {
    ctx.log("      ❌ 关闭失败: " + std::string(e.what()));
    return {};
  }
  // The next step takes the last remaining tab.
  ctx.browser.page.reset();
  ctx.log("      ✅ 当前标签页已关闭");
  return {true, std::nullopt};
}

StepResult sleep_step(StepContext& ctx) {
  ctx.log("    😴 等待 " + text::py_float(ctx.wait) + " 秒...");
  ctx.sleep(ctx.wait);
  return {true, std::nullopt};
}

}  // namespace zelvo::rpa_engine
