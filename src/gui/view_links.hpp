#pragma once
// What a view needs from the program instead of the window: the configuration store, the
// log, the user-interface queue, and the signals a view raises for the window to answer
// (the configuration was saved, the task list changed, the chat's code panel opened or
// closed, the session must be signed in again). Copied into each view.
#include "core/app_context.hpp"
#include "core/config_store.hpp"
#include "core/log_sink.hpp"
#include "core/ui_queue.hpp"

#include <functional>
#include <string>

namespace zelvo::gui {

class ViewLinks {
 public:
  struct Signals {
    std::function<void()> config_saved;             // redraws the board, the folder label and the views
    std::function<void()> tasks_changed;            // redraws the board
    std::function<void(bool compact)> compact_changed;  // the chat's code panel closed (true) or opened
    std::function<void()> sign_in_again;            // the service ended the session
  };

  // `engine`: the application as the engine sees it, for views that drive the browser (the
  // step editor's element picker); none in views that never do.
  ViewLinks(ConfigStore& config, LogSink& log, UiQueue& ui, Signals raised, AppContext* engine = nullptr)
      : config_(&config), log_(&log), ui_(&ui), signals_(std::move(raised)), engine_(engine) {}

  ConfigStore& config() const { return *config_; }
  AppContext* engine() const { return engine_; }
  void write_log(const std::string& msg) const { log_->write_log(msg); }
  void after(int delay_ms, std::function<void()> fn) const { ui_->after(delay_ms, std::move(fn)); }
  // Saves the configuration, then raises config_saved.
  void save_config_file() const {
    config_->save();
    if (signals_.config_saved) signals_.config_saved();
  }
  void refresh_task_checkboxes() const {
    if (signals_.tasks_changed) signals_.tasks_changed();
  }
  void adjust_ai_workspace_width(bool compact) const {
    if (signals_.compact_changed) signals_.compact_changed(compact);
  }
  void sign_in_again() const {
    if (signals_.sign_in_again) signals_.sign_in_again();
  }

 private:
  ConfigStore* config_;
  LogSink* log_;
  UiQueue* ui_;
  Signals signals_;
  AppContext* engine_;
};

}  // namespace zelvo::gui
