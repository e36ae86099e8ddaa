#pragma once
// The application object: owns the run state (stop event, running flag, remote-run state,
// the shutdown signal, the engine's run controller and recorder), the confirmation
// question and the signed-in session, and offers them to the engine as AppContext. A
// user-interface side plugs in as the user-interface queue and window control (the
// window; in the headless programs a timer thread); the form of the program decides where
// log lines go (emit_log).
#include "core/app_context.hpp"
#include "core/login_session.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelvo::rpa_engine {
class HotkeySource;
class Recorder;
class RobotController;
struct Engine;
}  // namespace zelvo::rpa_engine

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
  // With an engine attached, the controller's stop (on the user-interface thread); else
  // the plain stop.
  void stop_robot() override;

  // The run controller (start and stop, test runs, the agent channel's runs) and the
  // recorder over `engine`.
  void attach_engine(std::shared_ptr<const rpa_engine::Engine> engine, std::shared_ptr<rpa_engine::HotkeySource> hotkeys);
  rpa_engine::RobotController* controller() const { return controller_.get(); }
  rpa_engine::Recorder* recorder() const { return recorder_.get(); }
  // Ends the recorder and the runs (joined). The form of the program calls it in its own
  // destructor, while the runs' log lines still have somewhere to go.
  void end_runs();

  SessionState& session() { return session_; }

 private:
  mutable std::mutex ui_mutex_;
  UiQueue* queue_ = nullptr;
  WindowControl* window_ = nullptr;
  SessionState session_;
  std::unique_ptr<rpa_engine::RobotController> controller_;
  std::unique_ptr<rpa_engine::Recorder> recorder_;
};

}  // namespace zelvo::app
