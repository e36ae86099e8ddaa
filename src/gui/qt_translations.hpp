#pragma once
// Qt's own texts (file and folder pickers, message box buttons) in the interface's language.
class QApplication;
class QTranslator;

namespace zelvo::gui {

// Loads Qt's Simplified Chinese translation (qtbase_zh_CN from Qt's translations folder)
// into the application and returns it (owned by the application); nullptr when the file
// is missing, and the dialogs then stay English.
QTranslator* install_qt_translations(QApplication& app);

}  // namespace zelvo::gui
