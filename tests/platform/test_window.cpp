// A small Qt window for the desktop tests. It reports what it receives on stdout, one line
// per event, and answers commands read from stdin:
//   READY <pid>                      shown and mapped
//   GEOM <name> <x> <y> <w> <h>      screen geometry of a part (edit, button, paint, label)
//   TEXT <text>                      the line edit's text changed
//   ENTER                            Return pressed in the line edit
//   BUTTON                           the button was clicked
//   CLICK <x> <y> / DBLCLICK <x> <y> mouse press in the paint area (screen coordinates)
//   CLIP <text>                      answer to "CLIP": the clipboard text as Qt reads it
// Commands: "CLIP", "SETCLIP <text>", "GEOM", "QUIT".
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void say(const QString& line) {
  std::string s = line.toStdString();
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

class PaintArea : public QWidget {
 public:
  PaintArea() { setFixedSize(400, 120); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(0, 0, 200, 120, QColor(255, 0, 0));
    p.fillRect(200, 0, 200, 120, QColor(0, 0, 255));
  }
  void mousePressEvent(QMouseEvent* e) override {
    QPoint g = e->globalPosition().toPoint();
    say(QString("CLICK %1 %2").arg(g.x()).arg(g.y()));
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    QPoint g = e->globalPosition().toPoint();
    say(QString("DBLCLICK %1 %2").arg(g.x()).arg(g.y()));
  }
};

void report_geometry(const char* name, QWidget* w) {
  QPoint g = w->mapToGlobal(QPoint(0, 0));
  say(QString("GEOM %1 %2 %3 %4 %5").arg(name).arg(g.x()).arg(g.y()).arg(w->width()).arg(w->height()));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QString::fromUtf8("Zelvo测试窗口"));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* edit = new QLineEdit;
  edit->setObjectName("nameField");
  edit->setAccessibleName(QString::fromUtf8("姓名输入框"));
  edit->setFixedSize(400, 40);
  auto* button = new QPushButton(QString::fromUtf8("确定"));
  button->setObjectName("okButton");
  button->setFixedSize(400, 40);
  auto* paint = new PaintArea;
  layout->addWidget(edit);
  layout->addWidget(button);
  auto* label = new QLabel(QString::fromUtf8("桌面识别 Desktop OCR 2026"));
  QFont font("Noto Sans CJK SC");
  font.setPixelSize(24);
  label->setFont(font);
  label->setStyleSheet("background: white; color: black; padding-left: 10px;");
  label->setFixedSize(400, 60);
  layout->addWidget(paint);
  layout->addWidget(label);
  window.setFixedSize(400, 260);
  window.move(0, 0);

  QObject::connect(edit, &QLineEdit::textChanged, [](const QString& t) { say("TEXT " + t); });
  QObject::connect(edit, &QLineEdit::returnPressed, [] { say("ENTER"); });
  QObject::connect(button, &QPushButton::clicked, [] { say("BUTTON"); });

  auto geometry = [&] {
    report_geometry("edit", edit);
    report_geometry("button", button);
    report_geometry("paint", paint);
    report_geometry("label", label);
  };

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      QString cmd = QString::fromUtf8(pending.substr(0, nl).c_str());
      pending.erase(0, nl + 1);
      if (cmd == "CLIP") say("CLIP " + QGuiApplication::clipboard()->text());
      else if (cmd.startsWith("SETCLIP ")) {
        QGuiApplication::clipboard()->setText(cmd.mid(8));
        say("SETCLIP");
      } else if (cmd == "GEOM") geometry();
      else if (cmd == "QUIT") app.quit();
    }
  });

  window.show();
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, [] {});
  // Report once the window is mapped and laid out.
  QMetaObject::invokeMethod(
      &window,
      [&] {
        geometry();
        say(QString("READY %1").arg(getpid()));
      },
      Qt::QueuedConnection);
  return app.exec();
}
