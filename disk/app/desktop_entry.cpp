#include "disk/app/desktop_entry.h"

#include <fcntl.h>
#include <unistd.h>

namespace quarn::disk {
namespace {

// One argument of an Exec line: quoted when it holds a reserved character;
// inside quotes, '"', '`', '$' and '\' are escaped with '\'. A field code
// ("%u") stays as it is.
std::string execArgument(const std::string& argument) {
  if (argument.size() == 2 && argument[0] == '%') return argument;
  if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos && !argument.empty()) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// Values are single lines: a line break would start a new key.
std::string oneLine(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string desktopEntryText(const DesktopEntry& entry) {
  std::string exec;
  for (const auto& argument : entry.exec) {
    if (!exec.empty()) exec += ' ';
    exec += execArgument(argument);
  }
  // The Exec value is itself a string value: escape its backslashes once more.
  std::string escaped;
  for (char c : exec) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + oneLine(entry.name) + "\n";
  text += "Exec=" + oneLine(escaped) + "\n";
  if (!entry.mimeTypes.empty()) {
    text += "MimeType=";
    for (const auto& type : entry.mimeTypes) text += oneLine(type) + ";";
    text += "\n";
  }
  if (entry.noDisplay) text += "NoDisplay=true\n";
  text += "Terminal=false\n";
  for (const auto& line : entry.extra) text += oneLine(line) + "\n";
  return text;
}

bool writeDesktopEntry(const std::filesystem::path& path, const DesktopEntry& entry) {
  const std::string text = desktopEntryText(entry);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace quarn::disk
