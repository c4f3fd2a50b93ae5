#pragma once
// The status (tray) menu and its connection submenu. The skin shows the
// status item with `items()`; when a menu is about to open it calls
// menuWillOpen(), which rebuilds the entries (check marks of the start-at-login
// item and of mounted connections), then renders them. Choosing an entry calls
// choose() with its index; the entry's action runs on the main thread.
//
// Entries carry a localisation key for their title (`titleKey`) or, for the
// connection entries, the connection name itself (`title`). Every entry whose
// action exists stays enabled: mounted connections are chosen to unmount them.

#include <functional>
#include <string>
#include <vector>

#include "disk/app/view_model.h"

namespace quarn::disk {

enum class MenuAction {
  connect,           // connectTamber: with the entry's title
  showSettings,      // WakeupWindow: (the settings window)
  toggleAutoStart,   // putAutoStartItem:
  clearCookies,      // putClearCookie:
  chooseLogFile,     // logSelect:
  quit,              // the application's quit
  separator,         // no action
};

struct MenuEntry {
  MenuAction action = MenuAction::separator;
  std::string titleKey;  // localisation key; empty for connection entries
  std::string title;     // literal title: the connection name
  bool enabled = true;
  bool checked = false;
};

class StatusMenuViewModel : public ViewModel {
public:
  enum class Menu { status, connections };

  // The image the status item shows (a resource name).
  std::string iconName() const { return "menuicon"; }

  // Entries of the status menu; the connection submenu hangs below the
  // entry whose titleKey is "Menu_Connections".
  const std::vector<MenuEntry>& items() const { return items_; }
  const std::vector<MenuEntry>& connectionItems() const { return connectionItems_; }

  // Called by the skin before showing a menu: refreshes the check marks.
  void menuWillOpen(Menu menu) {
    if (willOpen_) willOpen_(menu);
  }
  void choose(Menu menu, std::size_t index) {
    const auto& list = menu == Menu::status ? items_ : connectionItems_;
    if (index < list.size() && chosen_) chosen_(list[index]);
  }

  // Core side.
  void setItems(std::vector<MenuEntry> items) {
    items_ = std::move(items);
    changed();
  }
  void setConnectionItems(std::vector<MenuEntry> items) {
    connectionItems_ = std::move(items);
    changed();
  }
  void bind(std::function<void(Menu)> willOpen, std::function<void(const MenuEntry&)> chosen) {
    willOpen_ = std::move(willOpen);
    chosen_ = std::move(chosen);
  }

private:
  std::vector<MenuEntry> items_;
  std::vector<MenuEntry> connectionItems_;
  std::function<void(Menu)> willOpen_;
  std::function<void(const MenuEntry&)> chosen_;
};

}  // namespace quarn::disk
