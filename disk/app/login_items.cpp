#include "disk/app/login_items.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>
#include <sstream>

#include "disk/app/desktop_entry.h"
#include "platform/system/environment.h"

namespace quarn::disk {
namespace fs = std::filesystem;
namespace {

constexpr const char* kEntryName = "tamberdisk.desktop";

// The program an entry's Exec line starts: its first word, unquoted.
std::string execProgram(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Exec=", 0) != 0) continue;
    std::string command = line.substr(5);
    if (!command.empty() && command.front() == '"') return command.substr(1, command.find('"', 1) - 1);
    return command.substr(0, command.find(' '));
  }
  return "";
}

class AutostartEntries : public LoginItems {
public:
  AutostartEntries(fs::path executable, fs::path folder) : executable_(std::move(executable)), folder_(std::move(folder)) {}

  bool contains() override { return firstEntry().has_value(); }

  bool add() override {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return false;
    DesktopEntry entry;
    entry.name = "TamberDisk";
    entry.exec = {executable_.string()};
    entry.extra = {"X-GNOME-Autostart-enabled=true"};
    return writeDesktopEntry(folder_ / kEntryName, entry);
  }

  bool remove() override {
    auto entry = firstEntry();
    std::error_code error;
    return entry && fs::remove(*entry, error) && !error;
  }

private:
  // The first entry, in name order, whose program lies inside the
  // application's folder, whoever wrote it.
  std::optional<fs::path> firstEntry() const {
    std::error_code error;
    const std::string bundle = executable_.parent_path().string() + "/";
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error))
      if (it->path().extension() == ".desktop") entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      std::error_code resolveError;
      fs::path resolved = fs::weakly_canonical(execProgram(text.str()), resolveError);
      if (!resolveError && resolved.string().rfind(bundle, 0) == 0) return path;
    }
    return std::nullopt;
  }

  fs::path executable_;
  fs::path folder_;
};

}  // namespace

std::shared_ptr<LoginItems> autostartEntries(fs::path executable, fs::path autostartFolder) {
  return std::make_shared<AutostartEntries>(std::move(executable), std::move(autostartFolder));
}

fs::path defaultAutostartFolder() {
  if (auto xdg = system::environmentValue("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "autostart";
  auto home = system::environmentValue("HOME");
  return fs::path(home.value_or("/")) / ".config" / "autostart";
}

}  // namespace quarn::disk
