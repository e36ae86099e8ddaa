#pragma once
// Qt's own texts (file and folder pickers, message box buttons) in the interface's language.
class QApplication;

namespace zelvo::gui {

// Loads Qt's Simplified Chinese translation (qtbase_zh_CN from Qt's translations folder)
// into the application. False when the file is missing (the dialogs then stay English).
bool install_qt_translations(QApplication& app);

}  // namespace zelvo::gui
