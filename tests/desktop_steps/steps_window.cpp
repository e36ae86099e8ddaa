// The window the desktop step tests drive: a line edit, a button and a label with
// Chinese and English text in a large font. It reports on stdout, one line per event:
//   READY <pid>                  shown and laid out
//   GEOM <name> <x> <y> <w> <h>  screen geometry of edit, button, label and copy
//   TEXT <text>                  the line edit's text changed
//   ENTER                        Return pressed in the line edit
//   PRESS <x> <y>                mouse press on the button (screen coordinates)
//   BUTTON                       the button was clicked
// The copy field selects all its text when clicked, so a click and Control+C copy it.
// Commands on stdin: "COPYTEXT <text>" sets the copy field (answered "COPYTEXT").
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

class SelectAllField : public QLineEdit {
 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    QLineEdit::mouseReleaseEvent(e);
    selectAll();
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
  auto* copy = new SelectAllField;
  copy->setObjectName("copyField");
  copy->setFixedSize(600, 40);
  layout->addWidget(edit);
  layout->addWidget(button);
  layout->addWidget(label);
  layout->addWidget(copy);
  window.setFixedSize(600, 240);
  window.move(0, 0);

  QObject::connect(edit, &QLineEdit::textChanged, [](const QString& t) { say("TEXT " + t); });
  QObject::connect(edit, &QLineEdit::returnPressed, [] { say("ENTER"); });
  PressReporter presses;
  button->installEventFilter(&presses);
  QObject::connect(button, &QPushButton::clicked, [] { say("BUTTON"); });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const QString cmd = QString::fromUtf8(pending.substr(0, nl).c_str());
      pending.erase(0, nl + 1);
      if (cmd.startsWith("COPYTEXT ")) {
        copy->setText(cmd.mid(9));
        say("COPYTEXT");
      }
    }
  });

  window.show();
  QMetaObject::invokeMethod(
      &window,
      [&] {
        report_geometry("edit", edit);
        report_geometry("button", button);
        report_geometry("label", label);
        report_geometry("copy", copy);
        say(QString("READY %1").arg(getpid()));
      },
      Qt::QueuedConnection);
  return app.exec();
}
