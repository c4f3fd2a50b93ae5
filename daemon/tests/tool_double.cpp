// A stand-in for the system tools the daemon runs, for tests that look at
// what the daemon asked of them. Installed under the tool's own name in a
// test's system root, it appends one JSON line per call to
// $QUARN_TOOL_DOUBLE_DIR/calls.jsonl ({"tool", "uid", "arguments"}) and
// exits with the status in $QUARN_TOOL_DOUBLE_DIR/<tool>.status (0 when
// there is none). Besides:
// - launchctl, when "launchctl.exec" exists: runs the command after
//   "asuser <uid>" in its place (the command drops privileges itself);
// - launchctl, for the mount point's check (test): runs the real check, as
//   it changes nothing;
// - launchctl, when "<tool>.hang" exists for the tool it runs: starts a child
//   that waits for ever, records {"hung": <its pid>} and waits for ever too;
// - mount, when "mount.discover" exists: plays the file-system module and
//   asks the daemon service for the volume's server first ("server/discover"
//   with the UUID of the quarn:// URL or of the device's first 16 bytes),
//   recording {"discovered": true|false}.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "platform/runtime/main.h"
#include "platform/time/clock.h"
#include "xpc/xpc_listener.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;

// The system root the double is installed in (<root>/sbin/mount,
// <root>/bin/launchctl): sudo clears the environment on its way.
fs::path installedRoot() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

fs::path folder() {
  const char* value = std::getenv("QUARN_TOOL_DOUBLE_DIR");
  return value ? fs::path(value) : installedRoot() / "tool-double";
}

void record(const nlohmann::json& line) {
  int fd = ::open((folder() / "calls.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::fchmod(fd, 0666);  // later calls may run as another user
  std::string text = line.dump() + "\n";
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// launchctl answers for the tool it runs: the one after "--" (mkdir,
// mount), else the program after "asuser <uid>".
std::string statusKey(const std::string& tool, const std::vector<std::string>& arguments) {
  if (tool != "launchctl") return tool;
  auto end = std::find(arguments.begin(), arguments.end(), "--");
  if (end != arguments.end() && end + 1 != arguments.end()) return fs::path(*(end + 1)).filename().string();
  return arguments.size() > 2 ? fs::path(arguments[2]).filename().string() : tool;
}

int statusFor(const std::string& key) {
  std::ifstream file(folder() / (key + ".status"));
  int status = 0;
  file >> status;
  return status;
}

std::optional<UUID> volumeOf(const std::string& special) {
  if (special.rfind("quarn://", 0) == 0) return UUID::parse(special.substr(8));
  int fd = ::open(("/dev/" + special).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UUID::Bytes bytes{};
  auto got = ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return UUID(bytes);
}

bool discover(const UUID& volume) {
  return runtime::blockingWait([volume]() -> runtime::Async<bool> {
    auto session = qnxpc::XPCClient::session(
        qnxpc::XPCClient::MachService{std::string(qnxpc::XPCClients::daemonMachService)}, std::nullopt);
    const auto& clock = time::continuousClock();
    auto call = session->perform(qnxpc::XPCMethod::DiscoverServer::descriptor(),
                                 qnxpc::XPCMethod::DiscoverServer::Input{volume},
                                 clock.now() + std::chrono::seconds(30), std::nullopt, clock);
    try {
      auto outcome = co_await std::move(call);
      co_return outcome.has_value();
    } catch (const std::exception&) {
      co_return false;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QUARN_SYSTEM_ROOT")) ::setenv("QUARN_SYSTEM_ROOT", installedRoot().c_str(), 1);
  const std::string tool = fs::path(argv[0]).filename().string();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  nlohmann::json call{{"tool", tool}, {"uid", ::getuid()}, {"arguments", arguments}};
  // What the last argument (a mount point) is while the tool runs.
  struct stat last {};
  if (!arguments.empty() && ::lstat(arguments.back().c_str(), &last) == 0) {
    call["lastArgumentOwner"] = last.st_uid;
    call["lastArgumentGroup"] = last.st_gid;
    call["lastArgumentMode"] = last.st_mode & 07777;
  }
  record(call);
  const std::string key = statusKey(tool, arguments);
  if (tool == "launchctl" && fs::exists(folder() / (key + ".hang"))) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    record({{"tool", tool}, {"hung", child}});
    for (;;) ::pause();
  }
  if (tool == "launchctl" && (key == "test" || fs::exists(folder() / "launchctl.exec")) && argc > 3 &&
      std::string(argv[1]) == "asuser") {
    ::execv(argv[3], argv + 3);
    std::perror("launchctl double: exec");
    return 127;
  }
  if (tool == "mount" && fs::exists(folder() / "mount.discover") && arguments.size() >= 2) {
    std::optional<UUID> volume = volumeOf(arguments[arguments.size() - 2]);
    record({{"tool", tool}, {"discovered", volume && discover(*volume)}});
  }
  return statusFor(key);
}
