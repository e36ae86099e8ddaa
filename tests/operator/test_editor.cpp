// A tiny text editor for the desktop tests: a window titled "Zelvo Test Editor" holding one
// text area; Ctrl+S writes the text to the file named by the first argument.
#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QShortcut>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString file = QString::fromLocal8Bit(argv[1]);
  QPlainTextEdit edit;
  edit.setWindowTitle("Zelvo Test Editor");
  edit.resize(500, 300);
  QShortcut save(QKeySequence::Save, &edit);
  QObject::connect(&save, &QShortcut::activated, [&] {
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(edit.toPlainText().toUtf8());
  });
  edit.show();
  edit.activateWindow();
  edit.setFocus();
  return app.exec();
}
