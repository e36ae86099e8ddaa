/*
 * Carries out mouse, keyboard and OCR actions on the desktop for robot steps. Each step starts
 * with prelude, which ends it when desktop input is missing or a stop comes during the pause, then
 * reads its fields and works through a DesktopDevices object. That object puts input, clipboard
 * and capture behind one mutex and turns their error results into exceptions, while a control
 * lookup reports a miss as nullopt so that the mouse step can fall back to coordinates.
 * register_desktop_executors ties the steps to one shared set of devices, and desktop_step_kinds
 * describes their fields under the same type names.
 */
#include "rpa_engine/steps/desktop_steps.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "ocr/ocr_engine.hpp"
#include "platform/key_sequence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvo::rpa_engine {

namespace {

using platform::Point;
using platform::Rect;

// Turns a failed platform outcome into an exception, so that device methods returning void still
// report errors.
void check(const platform::Outcome& outcome) {
  if (!outcome) throw std::runtime_error(outcome.error());
}

// The prelude of every desktop step: without desktop input the step fails at once;
// otherwise the step's pause comes first. False when the step must not go on.
bool prelude(StepContext& ctx, DesktopDevices& devices) {
  if (!devices.input_available()) {
    ctx.log(desktop_unavailable_line(ctx.n));
    return false;
  }
  // A stop during the pause ends the step before it touches the pointer or keys.
  return !ctx.sleep(ctx.wait);
}

// Text after all leading "#" characters.
std::string strip_hashes(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '#') ++i;
  return s.substr(i);
}

}  // namespace

// --- DesktopDevices ------------------------------------------------------------------

DesktopDevices::DesktopDevices() : DesktopDevices(Options{}) {}

// The parameter is moved from at once, so the body must read the display from options_. The time
// limit is set on the shared Accessibility object and therefore holds for its other users too.
DesktopDevices::DesktopDevices(Options options) : options_(std::move(options)) {
  input_ = std::make_unique<platform::Input>(options_.display);
  clipboard_ = std::make_unique<platform::Clipboard>(options_.display);
  capture_ = std::make_unique<platform::ScreenCapture>(options_.display);
  // Bounds every single accessibility call; connecting waits until the first lookup.
  if (options_.use_accessibility) platform::Accessibility::shared().set_call_timeout(3.0);
}

bool DesktopDevices::input_available() const { return input_->available(); }
std::string DesktopDevices::input_reason() const { return input_->reason(); }

// The lock covers one platform call, here and in the methods below. mutex_ is not recursive: a
// method that holds it must not call another one that takes it, or the thread blocks itself.
void DesktopDevices::move_to(Point p) {
  std::lock_guard lock(mutex_);
  check(input_->move_to(p));
}

void DesktopDevices::click(Point p) {
  std::lock_guard lock(mutex_);
  check(input_->click(p));
}

void DesktopDevices::double_click(Point p) {
  std::lock_guard lock(mutex_);
  check(input_->double_click(p));
}

void DesktopDevices::send_keys(const std::string& keys) {
  std::lock_guard lock(mutex_);
  check(input_->send_keys(keys));
}

void DesktopDevices::set_clipboard(const std::string& text) {
  std::lock_guard lock(mutex_);
  check(clipboard_->set_text(text));
}

void DesktopDevices::clear_clipboard() {
  std::lock_guard lock(mutex_);
  check(clipboard_->clear());
}

std::string DesktopDevices::clipboard_text() {
  std::lock_guard lock(mutex_);
  auto text = clipboard_->text();
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

std::string DesktopDevices::capture_and_read(std::optional<Rect> area) {
  // Starts as a failure because image has to be declared outside the locked block, where the real
  // result replaces it.
  platform::Result<platform::Image> image = platform::Result<platform::Image>::failure("no capture");
  {
    std::lock_guard lock(mutex_);
    image = capture_->capture_to_png(options_.ocr_picture.string(), area);
  }
  if (!image) throw std::runtime_error(image.error());
  // Recognition runs after the lock is released, so a slow OCR does not hold up other threads'
  // pointer and key calls. It reads the image in memory, so a later capture that overwrites the
  // same picture file does not change this text.
  auto text = ocr::OcrEngine::shared().recognize(*image);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

namespace {

std::optional<Point> centre_of(const platform::Result<std::optional<platform::Control>>& found) {
  // A lookup error means no accessibility bus: the control counts as not found.
  if (!found || !found->has_value()) return std::nullopt;
  // found is a Result around an optional, hence the two dereferences; the test above has ruled out
  // both an error and an empty optional.
  return (**found).bounds.center();
}

}  // namespace

// Lookups take no lock, so waiting for a control does not keep other threads from the pointer or
// the clipboard. With accessibility turned off the shared object is not touched at all.
std::optional<Point> DesktopDevices::control_centre_by_id(const std::string& id, double wait_seconds) {
  if (!options_.use_accessibility) return std::nullopt;
  auto& a11y = platform::Accessibility::shared();
  if (!a11y.available()) return std::nullopt;
  return centre_of(a11y.find_by_id(id, wait_seconds));
}

std::optional<Point> DesktopDevices::control_centre_by_name(const std::string& name, double wait_seconds) {
  if (!options_.use_accessibility) return std::nullopt;
  auto& a11y = platform::Accessibility::shared();
  if (!a11y.available()) return std::nullopt;
  return centre_of(a11y.find_by_name(name, wait_seconds));
}

// --- fields ----------------------------------------------------------------------------

int pixel_field(const Json& step, const char* key) {
  const auto value = records::number_field(step, key, 0.0);
  // NaN and infinity are refused together with a missing number: clamp would hand a NaN on to the
  // cast, which has no defined result for it.
  if (!value || !std::isfinite(*value))
    throw std::invalid_argument(std::string("字段 ") + key + " 不是有效的数字: " +
                                text::py_str(records::field(step, key)));
  const double cut = std::trunc(*value);
  // Clamping must come before the cast, because converting a double outside the range of int is
  // undefined. 12.9 gives 12, -3.7 gives -3 and 5000000000 gives 2147483647.
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(cut, lo, hi));
}

// --- the steps ---------------------------------------------------------------------------

StepResult desktop_mouse_step(StepContext& ctx, DesktopDevices& devices) {
  if (!prelude(ctx, devices)) return {};
  // Trimmed a second time because a substituted variable may bring its own blanks. If nothing is
  // left, the step works by coordinates alone.
  const std::string selector = text::trim(ctx.inject_vars(text::trim(records::text_field(ctx.step, "selector"))));
  const std::string action = records::text_field(ctx.step, "action");
  // The coordinates are read even when a selector is given, so a field that holds no number throws
  // before any lookup starts.
  const int x = pixel_field(ctx.step, "x");
  const int y = pixel_field(ctx.step, "y");
  const std::string n = std::to_string(ctx.n);
  const std::string target =
      selector.empty() ? "坐标(" + std::to_string(x) + "," + std::to_string(y) + ")" : selector;
  ctx.log("    🖥️ [步" + n + "] 桌面鼠标 " + action + ": " + target);

  // The written coordinates stand until a lookup replaces them, which makes them the fallback.
  Point point{x, y};
  if (!selector.empty()) {
    // "#save" and "##save" are both looked up as "save". The hashes go before the prefix test, so
    // "#id:save" counts as an id too.
    const std::string rest = strip_hashes(selector);
    std::optional<Point> found;
    std::string name;
    // With "id:" only ids are searched, for up to a second. Without it the id search gets 0.1
    // seconds and the name search a second, so a miss can wait 1.1 seconds before the coordinates
    // are used.
    if (text::starts_with(rest, "id:")) {
      name = text::trim(text::replace_all(rest, "id:", ""));
      found = devices.control_centre_by_id(name, 1.0);
    } else {
      name = rest;
      // An automation id first; a control name when no such id shows up quickly.
      found = devices.control_centre_by_id(name, 0.1);
      if (!found) found = devices.control_centre_by_name(name, 1.0);
    }
    if (found) {
      point = *found;
    } else {
      ctx.log("      ⚠️ 未找到控件 '" + name + "'，尝试坐标兜底...");
    }
  }

  // (0,0) stands for no position, since absent fields give it as well. Only the exact pair is
  // refused: (0,300) goes on.
  if (point == Point{0, 0}) {
    ctx.log("      ❌ 执行失败：未找到有效坐标。");
    return {};
  }
  devices.move_to(point);
  ctx.sleep(0.2);
  // An action other than these two just moves the pointer and still counts as success.
  if (action == "click") devices.click(point);
  else if (action == "dblclick") devices.double_click(point);
  return {true, std::nullopt};
}

StepResult desktop_keyboard_step(StepContext& ctx, DesktopDevices& devices) {
  if (!prelude(ctx, devices)) return {};
  // Key names come only from the step's own text: substituted values are typed literally.
  std::string keys, sequence;
  bool substituted = false;
  // keys is the plain text for the log and the name comparison; sequence is what gets sent, with
  // substituted values passed through literal_key_text so that their braces do not act as key
  // names.
  for (const auto& p : ctx.inject_vars_pieces(records::text_field(ctx.step, "key"))) {
    keys += p.text;
    sequence += p.from_value ? platform::literal_key_text(p.text) : p.text;
    substituted = substituted || p.from_value;
  }
  ctx.log("    ⌨️🖥️ [步" + std::to_string(ctx.n) + "] 桌面键盘输入: " + keys);
  // One substituted piece anywhere leaves low empty, so no key name below can match: a variable
  // holding "enter" has its letters typed, while a written "enter" or "ENTER" presses the key.
  const std::string low = substituted ? std::string() : text::lower(keys);
  if (low == "{clear}") {
    ctx.log("      🧹 桌面端触发清空动作...");
    devices.send_keys("{Ctrl}a");
    ctx.sleep(0.1);
    devices.send_keys("{Delete}");
    ctx.log("      ✅ 桌面输入框已物理清空");
  }
  if (low == "enter") devices.send_keys("{Enter}");
  else if (low == "tab") devices.send_keys("{Tab}");
  else if (low == "escape") devices.send_keys("{Esc}");
  else if (low == "control+c") devices.send_keys("{Ctrl}c");
  else if (low == "control+v") devices.send_keys("{Ctrl}v");
  else devices.send_keys(sequence);
  return {true, std::nullopt};
}

StepResult desktop_ocr_step(StepContext& ctx, DesktopDevices& devices) {
  if (!prelude(ctx, devices)) return {};
  const int x1 = pixel_field(ctx.step, "x1"), y1 = pixel_field(ctx.step, "y1");
  const int x2 = pixel_field(ctx.step, "x2"), y2 = pixel_field(ctx.step, "y2");
  ctx.log("    👁️🖥️ [步" + std::to_string(ctx.n) + "] 桌面屏幕 OCR 截取识别...");
  std::optional<Rect> area;
  // Four zeros, which absent fields also give, leave area empty, and the whole screen is captured.
  if (x1 != 0 || y1 != 0 || x2 != 0 || y2 != 0) {
    // The corners may come in either order: (300,200) and (100,50) give left 100, top 50, width
    // 200 and height 150. long long is needed because two ints can lie as far as 4294967295 apart.
    const long long left = std::min(x1, x2), top = std::min(y1, y2);
    const long long width = static_cast<long long>(std::max(x1, x2)) - left;
    const long long height = static_cast<long long>(std::max(y1, y2)) - top;
    if (width <= 0 || height <= 0)
      throw std::invalid_argument("截图区域的宽度或高度为 0: (" + std::to_string(x1) + "," + std::to_string(y1) +
                                  ")-(" + std::to_string(x2) + "," + std::to_string(y2) + ")");
    // Only the size can exceed int here. left and top are minima of ints, so the casts below keep
    // their values.
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max())
      throw std::invalid_argument("截图区域超出屏幕范围");
    area = Rect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(width), static_cast<int>(height)};
  }
  const std::string found = text::trim(devices.capture_and_read(area));
  if (found.empty()) {
    ctx.log("      ⚠️ 屏幕截图中未识别出文字。");
    return {};
  }
  // Only the log line is shortened; the result carries the whole trimmed text.
  ctx.log("      ✅ 桌面 OCR 成功: " + text::prefix(found, 20) + "...");
  return {true, Json(found)};
}

// Each lambda holds its own shared_ptr, so the devices live as long as the registry keeps one of
// these executors, even if the caller drops the returned pointer.
std::shared_ptr<DesktopDevices> register_desktop_executors(ExecutorRegistry& registry,
                                                           std::shared_ptr<DesktopDevices> devices) {
  if (!devices) devices = std::make_shared<DesktopDevices>();
  registry.add("desktop_mouse", [devices](StepContext& ctx) { return desktop_mouse_step(ctx, *devices); });
  registry.add("desktop_keyboard", [devices](StepContext& ctx) { return desktop_keyboard_step(ctx, *devices); });
  registry.add("desktop_ocr", [devices](StepContext& ctx) { return desktop_ocr_step(ctx, *devices); });
  return devices;
}

// The list is built on the first call, which the language makes thread-safe, and the reference
// stays valid until the program ends. Keys such as "x" or "x1" are the names the step functions
// read, so a key renamed here must be renamed there too.
const std::vector<StepKind>& desktop_step_kinds() {
  using Input = StepFieldSpec::Input;
  using Value = StepFieldSpec::Value;
  static const std::vector<StepKind> kinds = {
      {.type = "desktop_mouse",
       .group = StepGroup::desktop,
       .title = "桌面鼠标 {action}",
       .fields = {{"selector", "元素ID/控件名:"},
                  {"x", "坐标 X:", 1, Input::Entry, Value::Pair},
                  {"y", "Y:", 1, Input::Entry, Value::Pair}},
       .action = "click",
       .wait = 1.0,
       .new_fields = {{"selector", ""}, {"x", 0}, {"y", 0}}},
      {.type = "desktop_keyboard",
       .group = StepGroup::desktop,
       .title = "桌面按键",
       .fields = {{"selector", "目标ID/控件名:"}, {"key", "按键/字符:"}},
       .action = "keypress",
       .new_fields = {{"key", ""}}},
      {.type = "desktop_ocr",
       .group = StepGroup::desktop,
       .title = "桌面全屏/区域OCR",
       .fields = {{"x1", "截取范围(X1,Y1 到 X2,Y2):", 1, Input::Entry, Value::Pair},
                  {"y1", "", 1, Input::Entry, Value::Pair},
                  {"x2", "", 1, Input::Entry, Value::Pair},
                  {"y2", "", 1, Input::Entry, Value::Pair},
                  {"topic", "保存标题:", 1, Input::Entry, Value::Text, "识别数据"}},
       .action = "ocr_image",
       .wait = 2.0,
       .new_fields = {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"topic", "桌面截图数据"}}},
  };
  return kinds;
}

}  // namespace zelvo::rpa_engine
