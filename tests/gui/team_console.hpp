#pragma once
// A signed-in main window for the team views' tests: its own data folder and its own
// agent channel to the service, whose relay answers reach the dispatch view.
#include "agent/agent_fixture.hpp"
#include "core/temp_dir.hpp"
#include "gui/test_window.hpp"
#include "gui/employee_view.hpp"
#include "gui/staff_view.hpp"
#include "gui/robot_gui.hpp"
#include "gui/team_calls.hpp"
#include "platform/files.hpp"
#include "webapi/ws_client.hpp"

#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

namespace zelvo::test {

using namespace std::chrono_literals;

// Pumps the UI thread until ok() holds.
inline bool ui_wait(const std::function<bool()>& ok, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(20);
  }
  return true;
}

// A signed-in window over its own data folder, with its own agent channel (mid) to the
// service, whose relay answers reach the dispatch view.
struct Console {
  Console(const agent_test::Service& s, const std::string& user, const std::string& token, bool admin, const std::string& mid,
          bool with_channel = true) {
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    window.open(*store);
    window.app().attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
    gui::RobotGUI* w = window.get();
    channel = std::make_shared<webapi::WSClient>(
        webapi::channel_url(s.url(), mid, mid), [w](const std::string& type, const Json& m) -> std::optional<Json> {
          if (type == "relay_result" || type == "relay_refused")
            w->after(0, [w, m] { w->employee_view()->on_relay_answer(m); });
          return std::nullopt;
        });
    channel->set_token(token);
    if (with_channel) {
      channel->start();
      EXPECT_TRUE(channel->wait_connected(10s));
    }
    window->set_team_calls(gui::service_team_calls(channel));
    window->show();
    Json data = {{"token", token}, {"username", user}, {"isTenantAdmin", admin}, {"tenantName", "星河贸易"}};
    window->complete_login(gui::LoginSession{user, Json{{"ok", true}, {"status", 200}, {"data", data}}});
    QTest::qWait(10);
  }
  ~Console() {
    channel->stop();
    window.app().shutdown();
  }
  gui::EmployeeView& emp() { return *window->employee_view(); }
  gui::StaffView& staff() { return *window->staff_view(); }
  template <class W>
  W* find(QWidget* root, const char* name) {
    return root->findChild<W*>(name);
  }
  void click(QWidget* root, const char* name) {
    auto* b = find<QPushButton>(root, name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
  test::TestWindow window;
  std::shared_ptr<webapi::WSClient> channel;
};

}  // namespace zelvo::test
