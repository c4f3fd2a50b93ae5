#pragma once
// The Qt application of the window tests, made once per test process: on a
// private X server with a system tray (Xvfb and trayer) as a desktop user has
// it, or offscreen where those are not installed. Screenshots go to
// "screenshots/" in the working folder (the build folder under ctest).

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/x_display.h"

namespace quarn::disk::ui::testing {

// The private X server, or null when the tests run offscreen.
inline quarn::testing::XDisplay*& display() {
  static quarn::testing::XDisplay* instance = nullptr;
  return instance;
}

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "quarn_disk_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    std::string missing;
    if (quarn::testing::XDisplay::available({.tray = true}, &missing)) {
      // Kept for the whole process; its watchdog ends the servers with it.
      display() = new quarn::testing::XDisplay({.tray = true});
      ::setenv("DISPLAY", display()->name().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      ::unsetenv("WAYLAND_DISPLAY");
    } else {
      std::fprintf(stderr, "window tests run offscreen: %s\n", missing.c_str());
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    quarn::testing::useOwnRuntimeFolder();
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
