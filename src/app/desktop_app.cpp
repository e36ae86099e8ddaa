#include "app/desktop_app.hpp"

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "gui/background.hpp"
#include "rpa_engine/engine/engine.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <atomic>

namespace zelvo::app {

namespace {
// As many lines as the log panel keeps: a remote loop running for hours before anyone
// signs in must not grow the waiting lines without end.
constexpr std::size_t kEarlyLinesKept = 50000;
}  // namespace

// The user-interface side of the application: the window once it is built; before that,
// posted calls run on the user-interface thread through a plain object.
class DesktopApp::Front : public UiQueue, public WindowControl {
 public:
  explicit Front(AppContext& app) : app_(app) {}

  void after(int delay_ms, std::function<void()> fn) override {
    if (gui::RobotGUI* w = window.load()) {
      w->after(delay_ms, std::move(fn));
      return;
    }
    gui::post_after(&context_, app_, delay_ms, std::move(fn));
  }
  bool on_ui_thread() const override { return QThread::currentThread() == context_.thread(); }
  void iconify() override {
    if (gui::RobotGUI* w = window.load()) w->iconify();
  }
  void deiconify() override {
    if (gui::RobotGUI* w = window.load()) w->deiconify();
  }

  std::atomic<gui::RobotGUI*> window{nullptr};

 private:
  AppContext& app_;
  QObject context_;  // calls posted to it are dropped when it goes
};

DesktopApp::DesktopApp(ConfigStore& store) : Application(store), front_(std::make_unique<Front>(*this)) {
  attach_ui(front_.get(), front_.get());
}

DesktopApp::~DesktopApp() {
  // No background result may reach the window from here on.
  end_background_work();
  end_runs();
  if (window_) window_->attach_engine(nullptr, nullptr, nullptr);
  detach_ui();
  front_->window = nullptr;
  {
    std::lock_guard lock(log_mutex_);
    log_window_ = nullptr;
    window_gone_ = true;
  }
  window_.reset();
}

gui::RobotGUI& DesktopApp::window() {
  if (window_) return *window_;
  window_ = std::make_unique<gui::RobotGUI>(*this, session());
  window_->attach_engine(controller(), recorder(), history_);
  {
    std::lock_guard lock(log_mutex_);
    log_window_ = window_.get();
    for (const auto& line : early_lines_) log_window_->show_stamped_log_line(line);
    early_lines_.clear();
  }
  front_->window = window_.get();
  if (built_hook_) built_hook_(*window_);
  return *window_;
}

void DesktopApp::on_closing() {
  if (window_) {
    window_->on_closing();
    return;
  }
  shutdown();
  QCoreApplication::exit(0);
}

void DesktopApp::emit_log(const std::string& msg) {
  std::lock_guard lock(log_mutex_);
  if (log_window_) {
    log_window_->show_log_line(msg);
  } else if (!window_gone_) {
    early_lines_.push_back(format_log_line(text::make_valid_utf8(msg)));  // the time of the call
    if (early_lines_.size() > kEarlyLinesKept) early_lines_.pop_front();
  }
}

void DesktopApp::attach_engine(std::shared_ptr<const rpa_engine::Engine> engine,
                               std::shared_ptr<rpa_engine::HotkeySource> hotkeys) {
  history_ = engine ? engine->history : nullptr;
  Application::attach_engine(std::move(engine), std::move(hotkeys));
  if (window_) window_->attach_engine(controller(), recorder(), history_);
}

}  // namespace zelvo::app
