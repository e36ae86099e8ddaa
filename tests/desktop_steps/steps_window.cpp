// The window the desktop step tests drive: a line edit, a button and a label with
// Chinese and English text in a large font. It reports on stdout, one line per event:
//   READY <pid>                  shown and laid out
//   GEOM <name> <x> <y> <w> <h>  screen geometry of edit, button and label
//   TEXT <text>                  the line edit's text changed
//   ENTER                        Return pressed in the line edit
//   PRESS <x> <y>                mouse press on the button (screen coordinates)
//   BUTTON                       the button was clicked
// It quits when its standard input ends.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void say(const QString& line) {
  const std::string s = line.toStdString();
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

void report_geometry(const char* name, QWidget* w) {
  const QPoint g = w->mapToGlobal(QPoint(0, 0));
  say(QString("GEOM %1 %2 %3 %4 %5").arg(name).arg(g.x()).arg(g.y()).arg(w->width()).arg(w->height()));
}

// Reports where the button is pressed, so a test can tell a click at its centre.
class PressReporter : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      const QPoint g = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      say(QString("PRESS %1 %2").arg(g.x()).arg(g.y()));
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QString::fromUtf8("桌面步骤测试"));
  window.setStyleSheet("background: white; color: black;");
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* edit = new QLineEdit;
  edit->setObjectName("nameField");
  edit->setAccessibleName(QString::fromUtf8("姓名输入框"));
  edit->setFixedSize(600, 40);
  auto* button = new QPushButton(QString::fromUtf8("提交订单"));
  button->setObjectName("submitButton");
  button->setFixedSize(600, 40);
  auto* label = new QLabel(QString::fromUtf8("订单查询 Invoice 2026"));
  label->setObjectName("ocrLabel");
  label->setFixedSize(600, 120);
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPixelSize(40);
  label->setFont(font);
  layout->addWidget(edit);
  layout->addWidget(button);
  layout->addWidget(label);
  window.setFixedSize(600, 200);
  window.move(0, 0);

  QObject::connect(edit, &QLineEdit::textChanged, [](const QString& t) { say("TEXT " + t); });
  QObject::connect(edit, &QLineEdit::returnPressed, [] { say("ENTER"); });
  PressReporter presses;
  button->installEventFilter(&presses);
  QObject::connect(button, &QPushButton::clicked, [] { say("BUTTON"); });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    if (read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();
  });

  window.show();
  QMetaObject::invokeMethod(
      &window,
      [&] {
        report_geometry("edit", edit);
        report_geometry("button", button);
        report_geometry("label", label);
        say(QString("READY %1").arg(getpid()));
      },
      Qt::QueuedConnection);
  return app.exec();
}
