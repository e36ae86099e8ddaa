// A tiny text editor for the desktop tests: a window (titled by the second argument, else
// "Zelvo Test Editor") with a text area named "正文" that shows the file named by the first
// argument when it exists, and a button "保存"; the button and Ctrl+S write the text to it.
#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString file = QString::fromLocal8Bit(argv[1]);
  QWidget window;
  window.setWindowTitle(argc > 2 ? QString::fromUtf8(argv[2]) : QString("Zelvo Test Editor"));
  window.resize(500, 300);
  auto* layout = new QVBoxLayout(&window);
  auto* edit = new QPlainTextEdit;
  edit->setAccessibleName(QString::fromUtf8("正文"));
  auto* button = new QPushButton(QString::fromUtf8("保存"));
  layout->addWidget(edit);
  layout->addWidget(button);
  if (QFile in(file); in.open(QIODevice::ReadOnly)) edit->setPlainText(QString::fromUtf8(in.readAll()));
  auto save = [&] {
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(edit->toPlainText().toUtf8());
  };
  QShortcut shortcut(QKeySequence::Save, &window);
  QObject::connect(&shortcut, &QShortcut::activated, save);
  QObject::connect(button, &QPushButton::clicked, save);
  window.show();
  window.activateWindow();
  edit->setFocus();
  return app.exec();
}
