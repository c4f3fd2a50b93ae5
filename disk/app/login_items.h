#pragma once
// Start at login: an XDG autostart entry (tamberdisk.desktop in
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart). The application
// counts as a login item when any entry there, whoever wrote it, starts an
// executable inside the application's folder.

#include <filesystem>
#include <memory>

namespace quarn::disk {

class LoginItems {
public:
  virtual ~LoginItems() = default;
  virtual bool contains() = 0;
  // False when the list could not be changed.
  virtual bool add() = 0;
  virtual bool remove() = 0;
};

// `executable`: the program the entry starts; its folder is the application's.
std::shared_ptr<LoginItems> autostartEntries(std::filesystem::path executable,
                                             std::filesystem::path autostartFolder);
std::filesystem::path defaultAutostartFolder();

}  // namespace quarn::disk
