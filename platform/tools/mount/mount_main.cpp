// mount: the mount tool of the system root for the types "quarn" and
// "quarn-local"; see mount_command.h.
//
// The tool runs through sudo, which clears the environment: when
// QUARN_SYSTEM_ROOT is not set, the root is the one the tool is installed in
// (<root>/sbin/mount). QUARN_MOUNT_REPORT_TIMEOUT_MS (default 60000) bounds
// the wait for the module's report.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/environment.h"
#include "platform/tools/mount/mount_command.h"

namespace {

void adoptInstalledRoot() {
  if (auto root = quarn::system::environmentValue("QUARN_SYSTEM_ROOT"); root && !root->empty()) return;
  std::error_code error;
  auto executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error || executable.parent_path().filename() != "sbin") return;
  ::setenv("QUARN_SYSTEM_ROOT", executable.parent_path().parent_path().c_str(), 1);
}

std::chrono::milliseconds reportTimeout() {
  auto text = quarn::system::environmentValue("QUARN_MOUNT_REPORT_TIMEOUT_MS");
  long long value = 0;
  if (text && std::from_chars(text->data(), text->data() + text->size(), value).ec == std::errc() && value > 0)
    return std::chrono::milliseconds(value);
  return std::chrono::seconds(60);
}

}  // namespace

int main(int argc, char** argv) {
  adoptInstalledRoot();
  auto command = quarn::mounttool::parseMountCommand(std::vector<std::string>(argv, argv + argc));
  if (!command) {
    std::fprintf(stderr, "mount: %s\nusage: mount [-v] [-F] -t quarn|quarn-local [-o OPTIONS] [--] SPECIAL MOUNTPOINT\n",
                 command.error().c_str());
    return quarn::mounttool::usageStatus;
  }
  return quarn::mounttool::runMount(*command, reportTimeout());
}
