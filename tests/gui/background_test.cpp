// Background calls of the window's views and dialogs that are still running when the view,
// the dialog or the whole window goes: nothing may reach the widget that is gone (the
// sanitizer build turns such a use into a failure) and the window's shutdown waits no
// longer than its limit. The service calls are stand-ins that block until the test lets
// them go: only so can a call be held open at the moment the view closes; the real calls
// against zelvo-service are covered by the team view and service tests.
#include "core/settings.hpp"
#include "core/temp_dir.hpp"
#include "gui/test_window.hpp"
#include "gui/auth_dialogs.hpp"
#include "gui/staff_view.hpp"
#include "gui/qt_app.hpp"
#include "gui/robot_gui.hpp"
#include "platform/files.hpp"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

using namespace zelvo;
using namespace std::chrono_literals;

namespace {

// A call that blocks until opened and tells when it has started.
struct HeldCall {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::function<Json()> call() {
    return [f = released, s = started] {
      ++*s;
      f.wait();
      return Json{{"ok", true}, {"status", 200}, {"data", Json::array()}};
    };
  }
  bool wait_started() const {
    for (int i = 0; i < 500 && started->load() == 0; ++i) QTest::qWait(10);
    return started->load() > 0;
  }
};

gui::TeamCalls listing(HeldCall& held) {
  gui::TeamCalls calls;
  calls.list_employees = [call = held.call()](const std::string&) { return call(); };
  return calls;
}

void pump_for(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    QTest::qWait(5);
  }
}

class BackgroundCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    ::setenv("ZELVO_SHUTDOWN_WAIT_MS", "300", 1);
    reload_settings();
    store = std::make_unique<ConfigStore>(Paths::make(dir.path(), {}), platform::atomic_write_file);
    store->load();
    window.open(*store);
    window.app().attach_engine(std::make_shared<rpa_engine::Engine>(), std::make_shared<rpa_engine::NoHotkeySource>());
  }
  void TearDown() override {
    window.reset();
    ::unsetenv("ZELVO_SHUTDOWN_WAIT_MS");
    reload_settings();
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> store;
  test::TestWindow window;
};

TEST_F(BackgroundCalls, AViewClosedWhileItsCallRunsGetsNothing) {
  HeldCall held;
  auto* view = new gui::StaffView(window.app());
  view->set_calls(listing(held));
  view->refresh("token");
  ASSERT_TRUE(held.wait_started());
  delete view;  // the panel closes while the call runs
  held.release.set_value();
  pump_for(200ms);  // the outcome arrives and is dropped
  // The pool is still the window's: a later view gets its answer.
  HeldCall next;
  QPointer<gui::StaffView> again = new gui::StaffView(window.app());
  again->set_calls(listing(next));
  again->refresh("token");
  ASSERT_TRUE(next.wait_started());
  next.release.set_value();
  pump_for(200ms);
  EXPECT_TRUE(again->employees().is_array());
  delete again.data();
}

TEST_F(BackgroundCalls, ADialogClosedWhileItsCallRunsGetsNothing) {
  HeldCall held;
  gui::AccountCalls calls;
  calls.pool = &window.app().work_pool();
  calls.send_reset_code = [call = held.call()](const std::string&) { return call(); };
  calls.error_text = [](const Json&) { return std::string("x"); };
  auto* dialog = new gui::ResetPasswordDialog(nullptr, calls);
  dialog->show();
  auto* user = dialog->findChild<QLineEdit*>("username");
  ASSERT_NE(user, nullptr);
  user->setText("wang");
  auto* send = dialog->findChild<QPushButton*>("send_code");
  ASSERT_NE(send, nullptr);
  send->click();
  ASSERT_TRUE(held.wait_started());
  EXPECT_TRUE(dialog->is_busy());
  delete dialog;
  held.release.set_value();
  pump_for(200ms);
  calls = {};
  EXPECT_EQ(held.started.use_count(), 1);  // the call has ended and released what it held
}

TEST_F(BackgroundCalls, ClosingTheWindowWhileACallRunsWaitsOnlyItsLimit) {
  HeldCall held;
  auto* view = new gui::StaffView(window.app(), window.get());
  view->set_calls(listing(held));
  view->refresh("token");
  ASSERT_TRUE(held.wait_started());
  window->show();
  const auto start = std::chrono::steady_clock::now();
  window->close();  // the shutdown gives up on the call after ZELVO_SHUTDOWN_WAIT_MS
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 250ms);
  window.reset();  // the window and its view are gone; the call still runs
  held.release.set_value();
  for (int i = 0; i < 100 && held.started.use_count() > 1; ++i) QTest::qWait(10);
  EXPECT_EQ(held.started.use_count(), 1);  // the call has ended and released what it held
  pump_for(100ms);
}

}  // namespace
