#pragma once
// The application object: owns the run state (stop event, running flag, remote-run state,
// the shutdown signal) and the confirmation question, and offers them to the engine as
// AppContext. A user-interface side plugs in as the user-interface queue and window
// control (in the headless programs a timer thread); the form of the program decides
// where log lines go (emit_log).
#include "core/app_context.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace zelvo::app {

class Application : public AppContext {
 public:
  explicit Application(ConfigStore& store);
  ~Application() override;

  // The user-interface side (the window, or a stand-in). Posted calls and window calls
  // without one are dropped. Detaching waits for calls that are being handed over.
  void attach_ui(UiQueue* queue, WindowControl* window);
  void detach_ui() { attach_ui(nullptr, nullptr); }

  void after(int delay_ms, std::function<void()> fn) override;
  void iconify() override;
  void deiconify() override;

 private:
  mutable std::mutex ui_mutex_;
  UiQueue* queue_ = nullptr;
  WindowControl* window_ = nullptr;
};

}  // namespace zelvo::app
