#pragma once
// The Qt application of the window tests: offscreen (no display needed), made
// once per test process. Screenshots go to "screenshots/" in the working
// folder (the build folder under ctest).

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdlib>
#include <string>

namespace quarn::disk::ui::testing {

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "quarn_disk_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

inline bool screenshot(QWidget* widget, const std::string& name) {
  QDir().mkpath("screenshots");
  QApplication::processEvents();
  return widget->grab().save(QString::fromStdString("screenshots/" + name + ".png"));
}

}  // namespace quarn::disk::ui::testing
