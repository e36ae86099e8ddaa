// Draws the main window (1600 × 1000, account menu open) with a sample conversation in
// the chat workspace and saves it as a PNG, for looking at the layout under a real X server:
//   Xvfb :NN & DISPLAY=:NN build/tests/gui/chat_screenshot OUT.png [--collapsed [WIDTH]]
#include "core/config_store.hpp"
#include "core/temp_dir.hpp"
#include "app/desktop_app.hpp"
#include "gui/ai_agent_workspace.hpp"
#include "gui/gui_style.hpp"
#include "gui/robot_gui.hpp"
#include "platform/files.hpp"

#include <QApplication>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  const bool collapsed = argc >= 3 && std::string(argv[2]) == "--collapsed";
  if (argc != 2 && !collapsed) {
    std::cerr << "usage: chat_screenshot OUT.png [--collapsed [WIDTH]]" << std::endl;
    return 2;
  }
  QApplication app(argc, argv);
  zelvo::gui::apply_dark_theme(app);
  zelvo::test::TempDir dir;
  std::ofstream(dir.path() / "config.json") << R"({"Tasks": [{"name": "每日报表"}, {"name": "百度搜索"}]})";
  zelvo::ConfigStore store(zelvo::Paths::make(dir.path(), {}), zelvo::platform::atomic_write_file);
  store.load();
  zelvo::app::DesktopApp application(store);
  zelvo::gui::RobotGUI& window = application.window();
  window.resize(argc > 3 ? std::atoi(argv[3]) : 1600, 1000);
  window.show();
  window._toggle_left_menu();  // the account menu open, as an administrator sees it
  auto* ws = window.ai_workspace();
  ws->update_thoughts("用户想打开百度并搜索今天的天气，这是一次性任务，先启动浏览器再输入关键词。");
  ws->append_chat("👤 [老板]: 帮我打开百度搜索今天北京的天气", "user");
  ws->append_chat("🤖 [AI]: 将按一次性任务执行《百度搜索天气》，不会保存为流程。", "ai");
  ws->append_chat("🔔 [系统]: 正在激活高级技能 web_lookup...", "system");
  ws->append_chat("🤖 [AI]: 北京今天晴，最高 3°C，最低 -6°C（来源：中国天气网）。", "ai");
  ws->show_result(R"([
    {
        "type": "system",
        "value": "launch_chrome"
    },
    {
        "type": "web",
        "value": "https://www.baidu.com"
    },
    {
        "type": "keyboard",
        "selector": "#kw",
        "value": "北京天气"
    }
])");
  const std::string d = dir.path().string();
  ws->add_files({QString::fromStdString(d + "/天气截图.png"), QString::fromStdString(d + "/需求说明.pdf")});
  ws->ai_input->setPlainText("再把结果写进 Excel");
  QTest::qWait(300);
  if (collapsed) {
    ws->set_result_panel_visible(false);
    QTest::qWait(300);
  }
  const bool ok = window.grab().save(QString::fromLocal8Bit(argv[1]));
  return ok ? 0 : 1;
}
