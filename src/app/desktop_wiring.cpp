#include "app/desktop_wiring.hpp"

#include "ai_planner/planner.hpp"
#include "app/engine_setup.hpp"
#include "assistant/request_pipeline.hpp"
#include "core/config.hpp"
#include "gui/coordinate_sniffer.hpp"
#include "gui/ai_agent_workspace.hpp"
#include "gui/db_config_dialog.hpp"
#include "gui/update_window.hpp"
#include "platform/accessibility.hpp"
#include "platform/hotkeys.hpp"
#include "platform/input.hpp"
#include "platform/process.hpp"
#include "rpa_engine/engine/engine.hpp"
#include "webapi/ai_client.hpp"
#include "webapi/auth_service.hpp"
#include "webapi/updater.hpp"
#include "webapi/machine_id.hpp"
#include "webapi/webapi_auth.hpp"
#include "webapi/ws_client.hpp"
#include "rpa_engine/browser/chrome_commands.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/engine/robot_controller.hpp"
#include "skills/builtin_skills.hpp"
#include "rpa_engine/remote/remote_commands.hpp"
#include "rpa_engine/remote/status_reporter.hpp"
#include "gui/employee_view.hpp"
#include "gui/background.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QMetaObject>

#include <iostream>
#include <optional>

namespace zelvo::app {

gui::AccountCalls service_account_calls() {
  gui::AccountCalls c;
  c.send_login_code = webapi::send_login_code;
  c.login = webapi::login;
  c.register_account = [](const std::string& u, const std::string& p, const std::string& e, const std::string& t) {
    return webapi::register_account(u, p, e, t);
  };
  c.add_employee = webapi::add_employee;
  c.change_password = webapi::change_password;
  c.send_reset_code = webapi::send_reset_code;
  c.reset_password = webapi::reset_password;
  c.error_text = webapi::_extract_error_message;
  return c;
}

namespace {

// F9 for the recorder through the desktop's global hotkeys.
class DesktopHotkeySource : public rpa_engine::HotkeySource {
 public:
  explicit DesktopHotkeySource(std::shared_ptr<platform::GlobalHotkeys> keys) : keys_(std::move(keys)) {}
  bool available() const override { return keys_->available(); }
  bool wait_for_key(const std::string& key, const StopEvent& cancel) override {
    if (key != "F9") throw std::runtime_error("不支持的热键: " + key);
    auto r = keys_->wait_for_key(platform::NamedKey::F9, &cancel);
    if (!r) throw std::runtime_error(r.error());
    return r.value();
  }

 private:
  std::shared_ptr<platform::GlobalHotkeys> keys_;
};

}  // namespace

struct DesktopServices::Impl {
  explicit Impl(DesktopApp& a) : app(a) {}
  // The window's features: the assistant, the board's ticks, the sign-in's token, the
  // team views, the browser light, the sniffer and its hotkey, the database dialog.
  void wire_window(gui::RobotGUI& window);

  DesktopApp& app;
  gui::RobotGUI* window = nullptr;  // once built
  std::shared_ptr<const rpa_engine::Engine> engine;
  std::shared_ptr<platform::GlobalHotkeys> hotkeys = std::make_shared<platform::GlobalHotkeys>();
  platform::Input input;
  std::unique_ptr<gui::CoordinateSniffer> sniffer;
  std::unique_ptr<rpa_engine::RemoteCommands> remote;
  std::shared_ptr<webapi::WSClient> channel;
  std::unique_ptr<rpa_engine::StatusReporter> status;
  std::unique_ptr<ai_planner::AIPlanner> planner;
  std::unique_ptr<assistant::RequestPipeline> pipeline;
};

DesktopServices::DesktopServices(DesktopApp& app) : impl_(std::make_unique<Impl>(app)) {
  Impl* impl = impl_.get();
  impl->engine = make_engine(&app);
  app.attach_engine(impl->engine, std::make_shared<DesktopHotkeySource>(impl->hotkeys));

  // The agent channel: connects before sign-in (the window is built after it), and again
  // with the session's token after it. Commands that reach the board or the team views
  // before the window exists change only the configuration and the handler's own ticks;
  // the window shows them when it is built.
  const std::string mid = webapi::get_machine_id(app.config());
  impl->remote = std::make_unique<rpa_engine::RemoteCommands>(
      app, *app.controller(), mid,
      rpa_engine::RemoteCommands::Hooks{.ticks = {},
                                    .tick =
                                        [impl](const std::vector<std::size_t>& i) {
                                          if (impl->window) impl->window->tick_tasks(i);
                                        },
                                    .config_saved =
                                        [impl] {
                                          if (impl->window) impl->window->refresh_after_config_change();
                                        },
                                    .relay_answer =
                                        [impl](const Json& m) {
                                          impl->app.after(0, [impl, m] {
                                            if (!impl->window) return;
                                            if (auto* v = impl->window->built_employee_view()) v->on_relay_answer(m);
                                          });
                                        }});
  impl->channel = std::make_shared<webapi::WSClient>(
      webapi::channel_url(webapi::WebApiSettings::current().url, mid, webapi::get_machine_name()),
      [impl](const std::string& type, const Json& message) { return impl->remote->_on_ws_command(type, message); });
  app.set_result_sender([impl](const Json& data) { return impl->channel->send(data); });
  impl->channel->start();
  impl->status = std::make_unique<rpa_engine::StatusReporter>(
      app, [impl](const Json& m) { return impl->channel->send(m); },
      [impl] { return impl->channel->connected() ? impl->channel->connection_count() : 0; });
  // The application's shutdown closes the channel; the hook may outlive these services.
  app.on_shutdown([weak = std::weak_ptr<webapi::WSClient>(impl->channel)] {
    if (auto channel = weak.lock()) channel->stop();
  });
  app.set_window_built_hook([impl](gui::RobotGUI& window) { impl->wire_window(window); });
}

void DesktopServices::Impl::wire_window(gui::RobotGUI& w) {
  window = &w;
  gui::RobotGUI& window = w;
  Impl* impl = this;
  gui::AccountCalls account_calls = service_account_calls();
  account_calls.pool = &app.work_pool();
  window.set_account_calls(std::move(account_calls));

  // The assistant: the chat workspace's requests go to the pipeline, which plans them and
  // carries the results out through the window's engine.
  {
    ai_planner::AIPlanner::Options options;
    options.protocol_path = app.paths().resource_dir / "system_prompt.yaml";
    planner = std::make_unique<ai_planner::AIPlanner>(app.config(), options);
    assistant::PipelineParts parts;
    parts.app = &app;
    parts.planner = planner.get();
    parts.skills = skills::make_builtin_skill_registry();
    parts.skill_env.browser = engine->browser;
    parts.skill_env.debug_port = engine->debug_port;
    rpa_engine::RobotController* robot = app.controller();
    // The one-off runs are AI-written: they run under the budget of the settings.
    parts.run_task_once = [robot](const Json& task) {
      return robot->run_task_once_for_test(task, rpa_engine::Trigger::assistant, rpa_engine::RunLimits::for_ai_runs());
    };
    parts.launch_chrome = [](AppContext& a) { return rpa_engine::launch_chrome(a); };
    parts.execute_system_command = [commands = rpa_engine::chrome_system_commands()](AppContext& a, const Json& spec) {
      return rpa_engine::execute_system_command(a, spec, commands);
    };
    parts.clear_token = [&window] { window.clear_session_token(); };
    pipeline = std::make_unique<assistant::RequestPipeline>(parts, window.ai_workspace());
    window.ai_workspace()->set_requests(pipeline.get());
  }

  // The board: its ticks go to the remote commands; ticks a remote loop set before the
  // window existed show on it.
  const std::vector<bool> remote_ticks = remote->ticks();
  window.on_ticks_changed = [impl](const std::vector<bool>& ticks) { impl->remote->set_ticks(ticks); };
  window.refresh_task_checkboxes();
  std::vector<std::size_t> ticked;
  for (std::size_t i = 0; i < remote_ticks.size(); ++i)
    if (remote_ticks[i]) ticked.push_back(i);
  if (!ticked.empty()) window.tick_tasks(ticked);

  window.on_token = [impl](const std::string& token) {
    webapi::set_ai_token(token);
    impl->channel->set_token(token);
  };
  window.on_signed_out = [impl] { impl->channel->set_token(""); };
  window.set_team_calls(gui::service_team_calls(channel));

  // The browser status light, and the button that starts the automation browser.
  rpa_engine::monitor_chrome_port(
      app, [&window](const std::string& text, const std::string& color) { window.set_chrome_light(text, color); });
  window.on_launch_chrome = [&app = app] { rpa_engine::launch_chrome(app); };

  sniffer = std::make_unique<gui::CoordinateSniffer>(
      window.btn_coords,
      gui::CoordinateSniffer::Sources{
          .pointer =
              [impl] {
                const auto p = impl->input.cursor_position();
                return p ? std::pair{p.value().x, p.value().y} : std::pair{0, 0};
              },
          .control_at = [](int x, int y) -> std::optional<gui::CoordinateSniffer::Control> {
            auto r = platform::Accessibility::shared().control_at({x, y});
            if (!r) throw std::runtime_error(r.error());
            if (!r.value()) return std::nullopt;
            const auto& c = *r.value();
            return gui::CoordinateSniffer::Control{c.name, c.automation_id, c.role};
          }},
      &window);
  window.on_toggle_coords = [impl] { impl->sniffer->toggle_coords(); };
  // F8 anywhere on the desktop toggles the sniffer; a failure to register is ignored.
  if (hotkeys->available()) {
    (void)hotkeys->add(platform::NamedKey::F8, [&window, impl] {
      QMetaObject::invokeMethod(&window, [impl] { impl->sniffer->toggle_coords(); }, Qt::QueuedConnection);
    });
  }

  const Paths paths = app.paths();
  window.on_database_settings = [&app = app, &window, paths] {
    gui::DbConfigDialog::Io io = gui::DbConfigDialog::file_io(paths.db_config_path);
    io.pool = &app.work_pool();
    auto* d = new gui::DbConfigDialog(std::move(io), [&app](const std::string& m) { app.write_log(m); }, &window);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->show();
  };
}

DesktopServices::~DesktopServices() {
  // Runs may still be ending when the window goes; nothing may reach these services then.
  DesktopApp& app = impl_->app;
  gui::RobotGUI* w = impl_->window;
  app.set_window_built_hook(nullptr);
  app.set_result_sender(nullptr);
  if (w) {
    w->on_ticks_changed = nullptr;
    w->on_token = nullptr;
    w->on_signed_out = nullptr;
    w->on_toggle_coords = nullptr;
  }
  impl_->status.reset();
  if (impl_->channel) impl_->channel->stop();
  if (w) impl_->hotkeys->remove(platform::NamedKey::F8);
  // The window has shut down by now, so an open question answers no at once and the
  // pipeline's threads end; none of them may find the workspace's requests gone.
  app.shutdown();
  if (w && w->ai_workspace()) w->ai_workspace()->set_requests(nullptr);
  impl_->pipeline.reset();
}

StartupUpdate::StartupUpdate(const Paths& paths)
    // The check and the download are the only background jobs before the window: a pool of
    // their own (the application's is built with the window), shared with the update window
    // and ended, within its limit, when the last of them goes.
    : pool_(std::make_shared<WorkPool>(
          WorkPool::Options{.threads = 1, .shutdown_limit = WorkPool::from_settings().shutdown_limit},
          gui::qt_ui_queue())) {
  const bool installed = paths.installed;
  webapi::Launcher launcher;
  launcher.start_detached = [](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::start_detached(argv).ok();
  };
  launcher.open_with_handler = [](const std::filesystem::path& file) {
    return platform::open_with_default_handler(file.string()).ok();
  };
  pool_->run_then(
      "启动时检查更新", receiver_.token(),
      [installed] {
        std::optional<webapi::VersionInfo> found;
        try {
          webapi::run_startup_update(installed, [&found](const webapi::VersionInfo& info) { found = info; });
        } catch (const std::exception& e) {
          std::cerr << "[Updater] " << e.what() << std::endl;
        }
        return found;
      },
      [launcher, pool = std::weak_ptr<WorkPool>(pool_)](const std::optional<webapi::VersionInfo>& info) {
        auto shared = pool.lock();
        if (!info || !shared) return;
        // The update window stands alone, as before the sign-in: the (modal) sign-in dialog
        // steps aside until it closed without installing. It runs its own loop here.
        QPointer<QWidget> modal = QApplication::activeModalWidget();
        if (modal) modal->hide();
        gui::UpdateWindow window(
            *info, [info = *info, shared] { return webapi::start_download(*shared, info); },
            [launcher](const std::filesystem::path& p) { return webapi::install_and_exit(p, launcher); });
        window.run();
        if (modal) modal->show();
      });
}

StartupUpdate::~StartupUpdate() {
  // No outcome reaches the window after this; the pool waits for a running check at most
  // its limit.
  receiver_.end();
}

}  // namespace zelvo::app
