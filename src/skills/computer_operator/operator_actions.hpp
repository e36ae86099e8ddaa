#pragma once
// Runs one normalised operator step on the desktop.
#include "core/json.hpp"
#include "skills/computer_operator/operator_files.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::platform {
class Input;
class DesktopWindows;
}  // namespace zelvo::platform

namespace zelvo::skills {

class StepExecutor {
 public:
  // A yes/no question to the user (title, text); an empty one answers no.
  using Confirm = std::function<bool(const std::string& title, const std::string& text)>;

  // home: the folder every file action must stay inside; confirm: asked before a launch that
  // is no plain application name.
  explicit StepExecutor(std::filesystem::path home, Confirm confirm = {});
  ~StepExecutor();
  StepExecutor(const StepExecutor&) = delete;
  StepExecutor& operator=(const StepExecutor&) = delete;

  // The step's note, if any; throws std::runtime_error with the step's failure text.
  std::optional<std::string> execute(const Json& step, const SpecialPaths& special);

 private:
  platform::Input& input();
  platform::DesktopWindows& windows();
  std::string show_desktop(const Json& step);
  std::string launch_app(const Json& step);
  void require_inside_home(const std::filesystem::path& p) const;
  void activate_window(const Json& step);
  // Activates the locator's window_name, if any, and waits 0.15 s; failures are ignored.
  void activate_named_window(const Json& locator);
  void click(const Json& step, bool twice);
  void type_text(const Json& step);
  void send(const std::string& keys);

  std::filesystem::path home_;
  Confirm confirm_;
  std::unique_ptr<platform::Input> input_;
  std::unique_ptr<platform::DesktopWindows> windows_;
};

// The target locator of a step: name, automation_id, class_name, control_type, window_name,
// search_depth, timeout.
Json extract_target(const Json& step);

}  // namespace zelvo::skills
