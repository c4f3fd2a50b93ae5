#pragma once
// The status menu: a system-tray icon with the menu of the status menu's view
// model (its connection submenu lists the saved connections, mounted ones
// checked). Where no tray exists, a small main window carries the same menu
// in its menu bar (closing it quits) until a tray appears. The menus are
// rebuilt from the view model each time one opens, after the view model
// refreshed its check marks.

#include <memory>

#include "disk/app/status_menu_view_model.h"

class QMenu;
class QMainWindow;
class QSystemTrayIcon;
class QTimer;

namespace quarn::disk::ui {

class StatusItem {
public:
  // `forceWindow`: the main window even when a tray exists.
  explicit StatusItem(StatusMenuViewModel& model, bool forceWindow = false);
  ~StatusItem();

  QMenu* menu() const { return menu_.get(); }
  QMenu* connectionMenu() const { return connections_; }
  // The main window standing in for the tray (hidden once a tray came);
  // null when the tray was there from the start.
  QMainWindow* window() const { return window_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }

  // Rebuilds both menus from the view model (also done before one opens).
  void render();

private:
  void showTrayIcon();

  StatusMenuViewModel& model_;
  ViewModel::Token token_ = 0;
  std::unique_ptr<QMenu> menu_;
  QMenu* connections_ = nullptr;  // owned by menu_
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMainWindow> window_;
  std::unique_ptr<QTimer> trayWatch_;  // while the window stands in for a tray that may still come
};

}  // namespace quarn::disk::ui
