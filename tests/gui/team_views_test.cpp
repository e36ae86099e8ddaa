// The staff and dispatch views against the real zelvo-service on a free port, with a
// second, headless client (zelvo-cli agent) signed in as an employee of the same company
// receiving what the administrator's window relays over its own agent channel.
#include "gui/team_console.hpp"
#include "core/team_forms.hpp"
#include "gui/employee_view.hpp"
#include "gui/staff_view.hpp"
#include "gui/qt_app.hpp"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>


using namespace zelvo;
using namespace std::chrono_literals;
using agent_test::AgentProcess;
using agent_test::Service;
using test::Console;
using test::ui_wait;

namespace {

const Json* machine(const Json& list, const std::string& mid) {
  for (const Json& m : list)
    if (m.value("id", "") == mid) return &m;
  return nullptr;
}

QString card_label(gui::EmployeeView& v, const std::string& mid, const char* name) {
  for (QWidget* card : v.findChildren<QWidget*>("emp_card"))
    if (card->property("mid").toString().toStdString() == mid)
      if (auto* l = card->findChild<QLabel*>(name)) return l->text();
  return "(no card)";
}
QString card_status(gui::EmployeeView& v, const std::string& mid) { return card_label(v, mid, "emp_card_status"); }

class TeamViews : public ::testing::Test {
 protected:
  void SetUp() override { test::qt_app(); }
};

TEST_F(TeamViews, DispatchRelaysTasksRunsStopsAndSchedulesToAnEmployeeMachine) {
  Service s;
  const std::string admin = s.admin("boss", "星河贸易");
  const std::string alice = s.employee("alice", admin);
  AgentProcess agent(s, {.token = alice, .tasks = Json::array({agent_test::task("日报")})});
  Console boss(s, "boss", admin, true, "boss-pc");
  gui::EmployeeView& v = boss.emp();

  // Shown from the role menu, the view loads the company's machines with the session token.
  boss.click(boss.window.get(), "btn_emp");
  EXPECT_EQ(boss.window->current_frame(), "emp");
  ASSERT_TRUE(ui_wait([&] { return machine(v.employees(), agent.mid()) != nullptr; })) << s.console();
  EXPECT_EQ(card_status(v, agent.mid()), "空闲");
  EXPECT_NE(boss.find<QLabel>(&v, "emp_none"), nullptr);  // nothing selected yet
  const std::string name = machine(v.employees(), agent.mid())->value("name", "");
  v.select(agent.mid());
  EXPECT_EQ(v.hint_label()->text().toStdString(), "已选: " + name + "  (" + agent.mid() + ")");

  // A new task: it lands in the employee's config.json as typed.
  const Json steps = Json::parse(R"([{"type":"system","command":"sleep","wait":30}])");
  boss.find<QLineEdit>(&v, "emp_task_name")->setText("远程任务");
  boss.find<QLineEdit>(&v, "emp_task_steps")->setText(QString::fromStdString(steps.dump()));
  boss.click(&v, "emp_add_task");
  ASSERT_TRUE(agent.wait_for("📋 管理员下发任务: 远程任务 (add)", 10s)) << agent.output() << s.console();
  const Json tasks = agent.config()["Tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1], (Json{{"name", "远程任务"}, {"steps", steps}, {"keep_alive", false}}));
  EXPECT_TRUE(boss.find<QLineEdit>(&v, "emp_task_name")->text().isEmpty());
  ASSERT_TRUE(ui_wait([&] { return v.status_label()->text().contains("已执行: push_task"); }))
      << v.status_label()->text().toStdString();

  // A step text that is not a list of steps is refused and nothing reaches the machine.
  boss.find<QLineEdit>(&v, "emp_task_name")->setText("坏任务");
  boss.find<QLineEdit>(&v, "emp_task_steps")->setText("[{\"type\":\"mouse\"");
  boss.click(&v, "emp_add_task");
  EXPECT_TRUE(v.status_label()->text().contains("步骤JSON 不是有效的 JSON")) << v.status_label()->text().toStdString();
  EXPECT_EQ(boss.find<QLineEdit>(&v, "emp_task_name")->text(), "坏任务");  // kept for correcting

  // Run once: the trailing commas add nothing; the machine then reports what it runs.
  v.switch_tab("run");
  boss.find<QLineEdit>(&v, "emp_run_names")->setText("远程任务,,");
  boss.click(&v, "emp_run_once");
  ASSERT_TRUE(agent.wait_for("▶️ 管理员下发执行: ['远程任务']", 10s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("😴 等待 30.0 秒...", 10s)) << agent.output();
  EXPECT_TRUE(ui_wait(
      [&] {
        v.refresh(admin);
        QTest::qWait(200);
        return card_status(v, agent.mid()) == "运行中: 远程任务";
      },
      15s))
      << card_status(v, agent.mid()).toStdString();

  // Stop: the run ends and the machine is idle again.
  boss.click(&v, "emp_stop");
  ASSERT_TRUE(agent.wait_for("🛑 管理员停止当前任务", 10s, 2)) << agent.output();
  EXPECT_TRUE(ui_wait(
      [&] {
        v.refresh(admin);
        QTest::qWait(200);
        return card_status(v, agent.mid()) == "空闲";
      },
      15s))
      << card_status(v, agent.mid()).toStdString();

  // The stopped run's summary reached the service: the run tab lists it for the machine.
  EXPECT_TRUE(ui_wait(
      [&] {
        boss.click(&v, "emp_runs_refresh");
        QTest::qWait(200);
        return v.runs_label() && v.runs_label()->text().contains("远程任务  已停止");
      },
      15s))
      << (v.runs_label() ? v.runs_label()->text().toStdString() : "(no run list)");
  if (const char* shots = std::getenv("ZELVO_TEST_SHOTS"); shots && *shots)
    boss.window->grab().save(QString::fromUtf8(shots) + "/dispatch_runs.png");

  // The schedule example as shown is sent as the machine's work schedules.
  v.switch_tab("schedule");
  auto* box = boss.find<QPlainTextEdit>(&v, "emp_schedule_text");
  ASSERT_NE(box, nullptr);
  boss.click(&v, "emp_send_schedule");
  ASSERT_TRUE(agent.wait_for("🕐 管理员更新排班 (1条)", 10s)) << agent.output();
  EXPECT_EQ(agent.config()["WorkSchedules"], Json::parse(forms::kScheduleExample));

  // A schedule text that does not parse sends nothing: the machine keeps its schedules.
  const std::size_t relays = agent_test::count_of(s.console(), "[AGENT] 转发 ");
  box = boss.find<QPlainTextEdit>(&v, "emp_schedule_text");
  box->setPlainText(R"([{"start_time":"07:00",])");
  boss.click(&v, "emp_send_schedule");
  EXPECT_TRUE(v.status_label()->text().contains("排班JSON 不是有效的 JSON")) << v.status_label()->text().toStdString();
  box->setPlainText("");
  boss.click(&v, "emp_send_schedule");
  EXPECT_TRUE(v.status_label()->text().contains("请填写排班JSON"));
  QTest::qWait(1500);
  EXPECT_EQ(agent_test::count_of(s.console(), "[AGENT] 转发 "), relays) << s.console();
  EXPECT_EQ(agent.output().find("管理员更新排班 (0条)"), std::string::npos);
  EXPECT_EQ(agent.config()["WorkSchedules"], Json::parse(forms::kScheduleExample));

  // Without a connected channel the view says so instead of losing the command.
  boss.channel->stop();
  boss.click(&v, "emp_send_schedule");
  box = boss.find<QPlainTextEdit>(&v, "emp_schedule_text");
  box->setPlainText("[]");
  boss.click(&v, "emp_send_schedule");
  EXPECT_EQ(v.status_label()->text(), "❌ 未连接到服务，指令未发送");
}

TEST_F(TeamViews, EmployeesCannotOpenTheViewsAndTheirRelaysAreRefused) {
  Service s;
  const std::string admin = s.admin("chief", "星河贸易");
  const std::string alice = s.employee("amy", admin);
  const std::string bob = s.employee("ben", admin);
  AgentProcess agent(s, {.token = alice});
  Console ben(s, "ben", bob, false, "ben-pc");

  EXPECT_EQ(ben.find<QPushButton>(ben.window.get(), "btn_emp"), nullptr);
  EXPECT_EQ(ben.find<QPushButton>(ben.window.get(), "btn_staff"), nullptr);
  for (const char* key : {"emp", "staff"}) {
    ben.window->show_frame(key);
    EXPECT_NE(ben.window->current_frame(), key);
  }
  // The service answers the employee's session with a refusal, shown in the list's place.
  gui::EmployeeView& v = ben.emp();
  v.refresh(bob);
  ASSERT_TRUE(ui_wait([&] {
    auto* l = ben.find<QLabel>(&v, "emp_loading");
    return l && l->text().startsWith("加载失败");
  })) << ben.find<QLabel>(&v, "emp_loading")->text().toStdString();
  EXPECT_TRUE(v.employees().empty());

  // A relay frame from the employee's machine is refused by the service, not carried out.
  ASSERT_TRUE(ben.channel->send(forms::relay_frame(
      agent.mid(), forms::push_task_command("偷偷加的", Json::array()))));
  ASSERT_TRUE(s.wait_console("拒绝转发 ben-pc → " + agent.mid() + ": 发送方不是企业管理员", 10s)) << s.console();
  EXPECT_TRUE(ui_wait([&] { return v.status_label()->text() == "❌ 服务拒绝转发: 发送方不是企业管理员"; }))
      << v.status_label()->text().toStdString();
  QTest::qWait(300);
  EXPECT_EQ(agent.output().find("偷偷加的"), std::string::npos);
  EXPECT_TRUE(agent.config()["Tasks"].empty());
}

// Three employees and two machines, one of them online, as both views show them. With
// ZELVO_TEST_SHOTS naming a folder the window is captured there (emp.png, staff.png) to be
// looked at; under Xvfb (QT_QPA_PLATFORM=xcb) the capture is the X server's picture.
TEST_F(TeamViews, ThreeEmployeesAndTwoMachines) {
  Service s;
  const std::string admin = s.admin("lead", "星河贸易");
  const std::string amy = s.employee("amy", admin);
  s.employee("ben", admin);
  s.employee("cat", admin);
  std::string offline_mid;
  {
    AgentProcess gone(s, {.token = s.sign_in("ben")});
    offline_mid = gone.mid();
  }
  AgentProcess online(s, {.token = amy});
  Console lead(s, "lead", admin, true, "lead-pc", false);
  lead.window->resize(1600, 1000);
  if (!lead.window->isVisible()) lead.window->show();
  if (!lead.window->findChild<QWidget*>("btn_emp")->isVisible()) lead.window->_toggle_left_menu();

  gui::EmployeeView& v = lead.emp();
  lead.window->show_frame("emp");
  ASSERT_TRUE(ui_wait([&] {
    return machine(v.employees(), online.mid()) && machine(v.employees(), offline_mid) &&
           card_status(v, offline_mid) == "离线";
  })) << v.employees().dump();
  EXPECT_EQ(v.findChildren<QWidget*>("emp_card").size(), 2);
  EXPECT_EQ(card_status(v, online.mid()), "空闲");
  // Beside each name the account signed in there (for the offline one, the last one).
  EXPECT_EQ(card_label(v, online.mid(), "emp_card_user"), "👤 amy");
  EXPECT_EQ(card_label(v, offline_mid, "emp_card_user"), "👤 ben");
  v.select(online.mid());

  auto shoot = [&](const char* file) {
    const char* dir = std::getenv("ZELVO_TEST_SHOTS");
    if (!dir || !*dir) return;
    QTest::qWait(300);
    QPixmap picture = QGuiApplication::platformName() == "xcb"
                          ? lead.window->screen()->grabWindow(0, lead.window->x(), lead.window->y(), lead.window->width(),
                                                             lead.window->height())
                          : lead.window->grab();
    EXPECT_TRUE(picture.save(QString::fromLocal8Bit(dir) + "/" + file)) << file;
  };
  shoot("emp_tasks.png");
  v.switch_tab("run");
  shoot("emp_run.png");
  v.switch_tab("schedule");
  shoot("emp.png");

  gui::StaffView& staff = lead.staff();
  lead.window->show_frame("staff");
  ASSERT_TRUE(ui_wait([&] { return staff.employees().size() == 3; })) << staff.employees().dump();
  EXPECT_EQ(staff.findChildren<QWidget*>("staff_row").size(), 3);
  QTest::qWait(50);
  // The row buttons are as large as their text needs, so no character is cut.
  for (const char* name : {"staff_edit", "staff_delete"}) {
    const auto buttons = staff.findChildren<QPushButton*>(name);
    ASSERT_EQ(buttons.size(), 3) << name;
    for (QPushButton* b : buttons) {
      EXPECT_GE(b->height(), b->sizeHint().height()) << name;
      EXPECT_GE(b->width(), b->sizeHint().width()) << name;
      EXPECT_GE(b->height(), b->fontMetrics().height() + 8) << name;
    }
  }
  shoot("staff.png");
}

}  // namespace
