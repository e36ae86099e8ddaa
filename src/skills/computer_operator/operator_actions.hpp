#pragma once
// Runs one normalised operator step on the desktop.
#include "core/json.hpp"
#include "skills/computer_operator/operator_files.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::platform {
class Input;
class DesktopWindows;
}  // namespace zelvo::platform

namespace zelvo::computer_operator {

class StepExecutor {
 public:
  // home: the folder every file action must stay inside.
  explicit StepExecutor(std::filesystem::path home);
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
  void activate_window(const Json& step);
  void click(const Json& step, bool twice);
  void type_text(const Json& step);
  void send(const std::string& keys);

  std::filesystem::path home_;
  std::unique_ptr<platform::Input> input_;
  std::unique_ptr<platform::DesktopWindows> windows_;
};

// The target locator of a step: name, automation_id, class_name, control_type, window_name,
// search_depth, timeout.
Json extract_target(const Json& step);

}  // namespace zelvo::computer_operator
