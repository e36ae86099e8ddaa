#pragma once
// The fixture of the desktop step tests: the Xvfb display of scripts/test, the step
// window in its own process, and an engine with the desktop executors whose log lines
// are captured through a headless application.
#include "core/records.hpp"
#include "platform/test_support.hpp"
#include "platform/types.hpp"
#include "platform/windows.hpp"
#include "rpa_engine/steps/desktop_steps.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "rpa_engine/engine_test_support.hpp"
#include "rpa_engine/engine/task_runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

inline platform::Rect parse_geometry(const std::string& line) {
  std::istringstream in(line);
  std::string tag, name;
  platform::Rect r;
  in >> tag >> name >> r.left >> r.top >> r.width >> r.height;
  return r;
}

inline Json step_task(Json steps) {
  return Json{{"name", "桌面测试"}, {"steps", std::move(steps)}};
}

class DesktopStepsFixture : public ::testing::Test {
 protected:
  // window_env: extra environment of the window (the accessibility tests add their bus).
  void SetUpDesktop(const std::vector<std::string>& window_env, bool use_accessibility) {
    display_ = test_display();
    setenv("DISPLAY", display_.c_str(), 1);
    // The OCR picture lands in the working folder: keep it in this test's folder.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(fixture_.dir.path());

    std::vector<std::string> env = {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"};
    env.insert(env.end(), window_env.begin(), window_env.end());
    window_ = std::make_unique<ChildProcess>(std::vector<std::string>{ZELVO_STEPS_WINDOW}, env);
    ASSERT_TRUE(window_->wait_line("READY", 20)) << "the step window did not start";
    for (auto [name, rect] : {std::pair{"GEOM edit", &edit_}, {"GEOM button", &button_}, {"GEOM label", &label_},
                              {"GEOM copy", &copy_}}) {
      auto line = window_->wait_line(name, 5);
      ASSERT_TRUE(line);
      *rect = parse_geometry(*line);
    }
    platform::DesktopWindows windows(display_);
    ASSERT_TRUE(windows.available()) << windows.reason();
    bool mapped = false;
    for (int i = 0; i < 100 && !mapped; ++i) {
      mapped = windows.find_by_title("桌面步骤测试").ok();
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(mapped) << "the step window never appeared";
    ASSERT_TRUE(windows.activate_by_title("桌面步骤测试"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    rpa_engine::DesktopDevices::Options options;
    options.display = display_;
    options.use_accessibility = use_accessibility;
    devices_ = rpa_engine::register_desktop_executors(engine_.executors,
                                                  std::make_shared<rpa_engine::DesktopDevices>(options));
    ASSERT_TRUE(devices_->input_available()) << devices_->input_reason();
  }

  void TearDown() override {
    window_.reset();
    if (!old_cwd_.empty()) {
      std::error_code ec;
      std::filesystem::current_path(old_cwd_, ec);
    }
  }

  void run(Json steps) {
    fixture_.app.clear_log();
    rpa_engine::run_process(engine_, fixture_.app, std::vector<Json>{step_task(std::move(steps))});
  }

  bool has_line(const std::string& line) const { return fixture_.has_line(line); }
  std::string log_text() const {
    std::string all;
    for (const auto& l : fixture_.lines()) all += l + "\n";
    return all;
  }

  // The line edit's text: the first reported text that equals `expected`, else the last
  // one reported within the time (typing under load may pause between characters).
  std::string text_reaching(const std::string& expected, double seconds = 8) {
    std::string last = "<no text reported>";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
      auto line = window_->wait_line("TEXT", 0.2);
      if (!line) continue;
      last = line->size() > 5 ? line->substr(5) : std::string();
      if (last == expected) break;
    }
    return last;
  }

  AppFixture fixture_;
  rpa_engine::Engine engine_;
  std::shared_ptr<rpa_engine::DesktopDevices> devices_;
  std::string display_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<ChildProcess> window_;
  platform::Rect edit_, button_, label_, copy_;
};

}  // namespace zelvo::test
