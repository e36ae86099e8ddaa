#pragma once
// The application the research skill tests run under: a real HeadlessApp whose yes/no
// questions the test answers through set_confirm_asker, recording each question.
#include "core/config_store.hpp"
#include "app/headless_app.hpp"
#include "platform/files.hpp"
#include "skills/skill.hpp"
#include "service_process.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace zelvo::testing {

class AskingApp {
 public:
  struct Question {
    std::string title, text;
    std::chrono::milliseconds timeout{};
  };

  AskingApp()
      : dir_(make_temp_dir("asking-app")),
        store_(Paths::make(dir_, {}), platform::atomic_write_file),
        app_(store_, {.echo = false, .capture = true}) {
    answer(true);
  }
  ~AskingApp() {
    app_.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AskingApp(const AskingApp&) = delete;
  AskingApp& operator=(const AskingApp&) = delete;

  // Every question from now on is recorded and answered `yes` at once.
  void answer(bool yes) {
    app_.set_confirm_asker([this, yes](const std::string& title, const std::string& text,
                                       std::chrono::milliseconds timeout, std::function<void(bool)> reply) {
      record(title, text, timeout);
      reply(yes);
    });
  }
  // Every question from now on is recorded and left open, as by a user who is away.
  void never_answer() {
    app_.set_confirm_asker([this](const std::string& title, const std::string& text,
                                  std::chrono::milliseconds timeout, std::function<void(bool)>) {
      record(title, text, timeout);
    });
  }

  // The skill environment of this application; `timeout` is how long a question waits.
  skills::SkillEnv env(std::chrono::milliseconds timeout = kConfirmTimeout) {
    skills::SkillEnv e;
    e.app = &app_;
    e.confirm_timeout = timeout;
    return e;
  }

  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  HeadlessApp& app() { return app_; }

 private:
  void record(const std::string& title, const std::string& text, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    questions_.push_back({title, text, timeout});
  }

  std::filesystem::path dir_;
  ConfigStore store_;
  HeadlessApp app_;
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
};

}  // namespace zelvo::testing
