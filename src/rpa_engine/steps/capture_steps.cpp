// Copying a marked page region through the clipboard, and reading a page picture.
#include "core/records.hpp"
#include "core/text.hpp"
#include "ocr/ocr_engine.hpp"
#include "platform/clipboard.hpp"
#include "rpa_engine/steps/web_step_parts.hpp"

#include <cmath>
#include <fstream>

namespace zelvo::rpa_engine::web {

namespace {

// Returns 0 when number_field yields nothing or a non-finite number, so later arithmetic never
// meets NaN or infinity. The steps below take four zeros as "no region given".
double coord(const Json& step, const char* key) {
  const auto v = records::number_field(step, key, 0);
  return v && std::isfinite(*v) ? *v : 0;
}

// Replaces an earlier picture at the same path. A failed open leaves the stream in a failed state
// too, so the one check after the write covers both cases.
void write_bytes(const std::filesystem::path& path, const cdp::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("无法写入图片: " + path.string());
}

}  // namespace

// Sets success and data only when the trimmed clipboard text is not empty. A failed clipboard read
// and an empty clipboard both end in the same warning.
StepResult clipboard_step(StepContext& ctx, const WebStepOptions& options) {
  prelude(ctx);
  const double x1 = coord(ctx.step, "x1"), y1 = coord(ctx.step, "y1");
  const double x2 = coord(ctx.step, "x2"), y2 = coord(ctx.step, "y2");
  ctx.log("    📋 [步" + std::to_string(ctx.n) + "] 框选并复制提取...");
  platform::Clipboard clipboard(options.display);
  if (!clipboard.available()) throw std::runtime_error("剪贴板不可用: " + clipboard.reason());
  // Must come before the copy: otherwise text left from earlier could pass for what Control+c
  // fetched.
  if (auto c = clipboard.clear(); !c) throw std::runtime_error(c.error());
  const cdp::Page& page = current_page(ctx);
  // Four zeros skip the drag, and Control+c then copies whatever the page has selected already.
  // One non-zero value is enough for a region, so (0, 0) to (300, 40) is dragged.
  if (x1 != 0 || y1 != 0 || x2 != 0 || y2 != 0) {
    page.mouse_move(x1, y1);
    page.mouse_down();
    page.mouse_move(x2, y2, 10);
    page.mouse_up();
    page.wait(cdp::Ms(500));
  }
  page.press("Control+c");
  // The clipboard is read just once, so the copy has to be finished by the end of this wait.
  page.wait(cdp::Ms(800));
  const auto got = clipboard.text();
  StepResult r;
  const std::string value = got ? text::trim(*got) : std::string();
  if (!value.empty()) {
    ctx.log("      ✅ 剪贴板提取成功: " + text::prefix(value, 20) + "...");
    r.success = true;
    r.data = value;
  } else {
    ctx.log("      ⚠️ 剪贴板为空。");
  }
  return r;
}

// Chooses the picture in a fixed order: the element of the selector, else the marked region, else
// page.screenshot() without a clip.
StepResult ocr_step(StepContext& ctx, const WebStepOptions& options) {
  prelude(ctx);
  const std::string selector = ctx.process_selector(records::text_field(ctx.step, "selector"));
  const double x1 = coord(ctx.step, "x1"), y1 = coord(ctx.step, "y1");
  const double x2 = coord(ctx.step, "x2"), y2 = coord(ctx.step, "y2");
  ctx.log("    👁️ [步" + std::to_string(ctx.n) + "] 网页截取区域并进行 OCR...");
  const cdp::Page& page = current_page(ctx);
  StepResult r;
  cdp::Bytes picture;
  if (!selector.empty()) {
    cdp::Locator l = page.locator(selector);
    const int count = l.count(cdp::Ms(3000));
    // Zero matches fail as well as several, so the text cannot come from an arbitrary one of many
    // elements.
    if (count != 1)
      throw std::runtime_error("选择器须恰好匹配一个元素: " + selector + " (匹配 " + std::to_string(count) + " 个)");
    l.scroll_into_view(cdp::Ms(2000));
    picture = l.screenshot(cdp::Ms(5000));
  } else if (x1 != 0 || y1 != 0 || x2 != 0 || y2 != 0) {
    // The corners may come in either order: (300, 200) and (100, 50) give x 100, y 50, width 200,
    // height 150.
    cdp::Rect clip{std::min(x1, x2), std::min(y1, y2), std::fabs(x2 - x1), std::fabs(y2 - y1)};
    if (clip.width <= 0 || clip.height <= 0) throw std::runtime_error("截图区域的宽或高为 0");
    picture = page.screenshot(clip);
  } else {
    picture = page.screenshot();
  }
  // The engine reads from a file, so the picture has to be on disk before recognize_file runs.
  write_bytes(options.ocr_picture, picture);
  auto& engine = ocr::OcrEngine::shared();
  const auto text_read = engine.recognize_file(options.ocr_picture.string());
  if (!text_read) throw std::runtime_error("OCR 失败: " + text_read.error());
  const std::string value = text::trim(*text_read);
  if (!value.empty()) {
    ctx.log("      ✅ OCR 成功: " + text::prefix(value, 20) + "...");
    r.success = true;
    r.data = value;
  } else {
    ctx.log("      ⚠️ 图片中未识别出文字。");
  }
  return r;
}

}  // namespace zelvo::rpa_engine::web
