#pragma once
// The desktop step types desktop_mouse, desktop_keyboard and desktop_ocr, and the
// desktop facilities they share with the data steps: synthetic input, the clipboard,
// screen capture, control lookup through the accessibility tree, and OCR.
#include "core/step_kind.hpp"
#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/screen_capture.hpp"
#include "rpa_engine/engine/step_executor.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::rpa_engine {

// Opened once when the engine is put together. Every method may be called from any
// robot thread; input, clipboard and capture calls are serialised.
class DesktopDevices {
 public:
  struct Options {
    std::string display;  // X display name; empty: $DISPLAY
    // The picture of the desktop OCR step; a relative path lies in the working folder.
    std::filesystem::path ocr_picture = "temp_desktop_ocr.png";
    // Look controls up through the accessibility tree; off, every lookup finds nothing.
    bool use_accessibility = true;
  };

  DesktopDevices();
  explicit DesktopDevices(Options options);

  // Synthetic input works: the desktop steps can run at all.
  bool input_available() const;
  std::string input_reason() const;

  // Errors are exceptions (std::runtime_error) with the platform's message.
  void move_to(platform::Point p);
  void click(platform::Point p);
  void double_click(platform::Point p);
  void send_keys(const std::string& keys);
  void set_clipboard(const std::string& text);
  void clear_clipboard();
  std::string clipboard_text();
  // Captures the whole screen or the area, writes the OCR picture and returns the
  // recognised text (not trimmed).
  std::string capture_and_read(std::optional<platform::Rect> area);

  // The centre of the first control whose accessible id equals the text, waiting up to
  // wait_seconds; nullopt when none is found or no accessibility bus is reachable.
  std::optional<platform::Point> control_centre_by_id(const std::string& id, double wait_seconds);
  std::optional<platform::Point> control_centre_by_name(const std::string& name, double wait_seconds);

  const Options& options() const { return options_; }

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::Input> input_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::ScreenCapture> capture_;
};

// Registers desktop_mouse, desktop_keyboard and desktop_ocr. Without devices, opens
// them on $DISPLAY now (the availability of desktop input is decided here, once).
// Returns the devices used, so the data steps can share them.
std::shared_ptr<DesktopDevices> register_desktop_executors(ExecutorRegistry& registry,
                                                           std::shared_ptr<DesktopDevices> devices = nullptr);
// The descriptions of desktop_mouse, desktop_keyboard and desktop_ocr.
const std::vector<StepKind>& desktop_step_kinds();

// The executors themselves, for callers that hold their own devices.
StepResult desktop_mouse_step(StepContext& ctx, DesktopDevices& devices);
StepResult desktop_keyboard_step(StepContext& ctx, DesktopDevices& devices);
StepResult desktop_ocr_step(StepContext& ctx, DesktopDevices& devices);

// A numeric step field as whole screen pixels (fractions cut off); absent -> 0. Throws
// std::invalid_argument naming the field when it holds no number.
int pixel_field(const Json& step, const char* key);

}  // namespace zelvo::rpa_engine
