#pragma once
// XDG desktop entries that the disk client writes (the link handler and the
// autostart entry). Values are quoted as the XDG Desktop Entry
// standard asks of an Exec key, so a path with spaces or quotes stays one
// argument.

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::disk {

struct DesktopEntry {
  std::string name;
  std::vector<std::string> exec;      // the program and its arguments ("%u" passed as it is)
  std::vector<std::string> mimeTypes;
  bool noDisplay = false;
  std::vector<std::string> extra;     // further "Key=value" lines
};

std::string desktopEntryText(const DesktopEntry& entry);
// Written atomically (a temporary file renamed into place), mode 0644.
bool writeDesktopEntry(const std::filesystem::path& path, const DesktopEntry& entry);

}  // namespace quarn::disk
