#pragma once
// The status menu: a system-tray icon with the menu of the status menu's view
// model (its connection submenu lists the saved connections, mounted ones
// checked). Where no tray exists, a small main window carries the same menu
// in its menu bar. The menus are rebuilt from the view model each time one
// opens, after the view model refreshed its check marks.

#include <memory>

#include "disk/app/status_menu_view_model.h"

class QMenu;
class QMainWindow;
class QSystemTrayIcon;

namespace quarn::disk::ui {

class StatusItem {
public:
  // `forceWindow`: the main window even when a tray exists.
  explicit StatusItem(StatusMenuViewModel& model, bool forceWindow = false);
  ~StatusItem();

  QMenu* menu() const { return menu_.get(); }
  QMenu* connectionMenu() const { return connections_; }
  // The main window standing in for the tray; null when the tray is used.
  QMainWindow* window() const { return window_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }

  // Rebuilds both menus from the view model (also done before one opens).
  void render();

private:
  StatusMenuViewModel& model_;
  ViewModel::Token token_ = 0;
  std::unique_ptr<QMenu> menu_;
  QMenu* connections_ = nullptr;  // owned by menu_
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMainWindow> window_;
};

}  // namespace quarn::disk::ui
