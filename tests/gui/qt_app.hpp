#pragma once
// One QApplication for the widget tests of a binary.
#include "gui/gui_style.hpp"

#include <QApplication>

namespace zelvo::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "zelvo-gui-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    gui::apply_dark_theme(*a);
    return a;
  }();
  return *app;
}

}  // namespace zelvo::test
