#pragma once
// The main window as the program builds it: the desktop application object with its
// window plugged in. `->` and `*` reach the window, app() the application object.
#include "app/desktop_app.hpp"

#include <memory>

namespace zelvo::test {

class TestWindow {
 public:
  TestWindow() = default;
  explicit TestWindow(ConfigStore& store) { open(store); }

  void open(ConfigStore& store) {
    application_.reset();
    application_ = std::make_unique<app::DesktopApp>(store);
  }
  void reset() { application_.reset(); }

  gui::RobotGUI* get() const { return application_ ? &application_->window() : nullptr; }
  gui::RobotGUI* operator->() const { return get(); }
  gui::RobotGUI& operator*() const { return *get(); }
  explicit operator bool() const { return application_ != nullptr; }
  app::DesktopApp& app() const { return *application_; }

 private:
  std::unique_ptr<app::DesktopApp> application_;
};

}  // namespace zelvo::test
