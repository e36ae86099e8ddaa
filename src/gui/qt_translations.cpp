/*
 * Loads Qt's own Simplified Chinese texts from the folder the Qt installation reports and installs
 * them after a successful load; a failed load is reported, and the unused translator is deleted
 * before returning null.
 */
#include "gui/qt_translations.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <iostream>

namespace zelvo::gui {

QTranslator* install_qt_translations(QApplication& app) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
    std::cerr << "[GUI] Qt 的中文翻译 qtbase_zh_CN 不在 " << folder.toStdString()
              << "（Debian 软件包 qt6-translations-l10n），标准对话框显示英文。\n";
    delete translator;
    return nullptr;
  }
  QCoreApplication::installTranslator(translator);
  return translator;
}

}  // namespace zelvo::gui
