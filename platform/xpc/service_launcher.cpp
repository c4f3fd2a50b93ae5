/*
 * Provides the sockets over which clients and services meet, in two ways. A named service listens
 * on a socket file in a common folder, which it binds itself or receives already open through an
 * environment variable, and clients connect by name. A service inside the application's bundle is
 * found by its folder layout and started as a child process, with one end of a socket pair as its
 * descriptor 3. Failures come back as an empty descriptor or optional, not as exceptions from a
 * failed launch.
 */
#include "platform/xpc/service_launcher.h"

#include <cerrno>
#include <fcntl.h>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/process/process.h"
#include "platform/system/environment.h"
#include "platform/system/system_paths.h"
#include "platform/system/unix_socket.h"

extern char** environ;

namespace quarn::xpc {
namespace {

std::mutex bundleMutex;
std::optional<std::filesystem::path> bundleOverride;

// Searches the text for the key instead of parsing the property list. Blanks around the value are
// left out, so "<string> Tool </string>" gives "Tool". A file that cannot be read or does not
// match gives nothing, and serviceExecutable() then falls back to the service's name.
std::optional<std::string> bundleExecutableName(const std::filesystem::path& infoPlist) {
  std::ifstream in(infoPlist);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Never destroyed: pool tasks may launch a service while the process exits.
  static const std::regex& key =
      *new std::regex(R"(<key>\s*CFBundleExecutable\s*</key>\s*<string>\s*([^<]+?)\s*</string>)");
  std::smatch match;
  std::string content = text.str();
  if (!std::regex_search(content, match, key)) return std::nullopt;
  return match[1].str();
}

}  // namespace

std::filesystem::path machServiceSocketPath(const std::string& name) {
  return quarn::system::systemPath(quarn::system::SystemPath::serviceSockets) / name;
}

system::UniqueFd connectMachService(const std::string& name) {
  auto address = system::unixSocketAddress(machServiceSocketPath(name));
  system::UniqueFd fd = system::UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !address) return {};
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // Only an interrupted connect is repeated; a missing socket file or one without a listener ends
  // the attempt. Credentials were switched on before this, so they can accompany the server's
  // first bytes.
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0)
    if (errno != EINTR) return {};
  return fd;
}

system::UniqueFd bindMachServiceListener(const std::string& name) {
  auto path = machServiceSocketPath(name);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  auto address = system::unixSocketAddress(path);
  system::UniqueFd fd = system::UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !address) return {};
  ::unlink(path.c_str());  // a socket left behind by an earlier run
  // bind() creates the socket file and fails if the path exists, which is why the old one is
  // unlinked first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return {};
  ::chmod(path.c_str(), 0666);
  if (::listen(fd.get(), SOMAXCONN) != 0) return {};
  return fd;
}

// Reads a list such as "a=3,b=4": for "b" the first item is skipped and descriptor 4 is
// duplicated. The first item with the right name decides, even if its number is unusable.
system::UniqueFd inheritedListenerFd(const std::string& name) {
  auto value = quarn::system::environmentValue(listenerFdsVariable);
  if (!value) return {};
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Splitting at the last equals sign lets a name contain one itself.
    auto equals = item.rfind('=');
    if (equals == std::string_view::npos || item.substr(0, equals) != name) continue;
    int fd = -1;
    auto number = item.substr(equals + 1);
    // Numbers 0 to 2 are the standard streams and are not accepted as listeners.
    if (std::from_chars(number.data(), number.data() + number.size(), fd).ec != std::errc() || fd < 3) return {};
    // The caller owns a duplicate, so the inherited descriptor stays open for a later call.
    return system::UniqueFd::duplicate(fd);
  }
  return {};
}

std::filesystem::path mainBundlePath() {
  {
    std::lock_guard lock(bundleMutex);
    if (bundleOverride) return *bundleOverride;
  }
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  auto folder = executable.parent_path();
  // For /x/App.app/Contents/MacOS/App this gives /x/App.app; an executable outside such a layout
  // gives its own folder.
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
    return folder.parent_path().parent_path();
  return folder;
}

void setMainBundlePathForTesting(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(bundleMutex);
  bundleOverride = std::move(path);
}

std::optional<std::filesystem::path> serviceExecutable(const std::string& name) {
  // The name becomes a path component, so a slash or dot name must not lead out of the XPCServices
  // folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  auto contents = mainBundlePath() / "Contents" / "XPCServices" / (name + ".xpc") / "Contents";
  auto executable = contents / "MacOS" / bundleExecutableName(contents / "Info.plist").value_or(name);
  if (::access(executable.c_str(), X_OK) != 0) return std::nullopt;
  return executable;
}

// On failure errno tells why: ENOENT when there is no such executable, otherwise the error of
// socketpair() or of the launch.
std::optional<LaunchedService> launchService(const std::string& name) {
  auto executable = serviceExecutable(name);
  if (!executable) {
    errno = ENOENT;
    return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  system::UniqueFd mine = system::UniqueFd::adopt(pair[0]);
  system::UniqueFd theirs = system::UniqueFd::adopt(pair[1]);
  int on = 1;
  ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  constexpr int childFd = 3;

  process::LaunchOptions options;
  options.executable = executable->string();
  options.environment.emplace();
  // This process may itself have been started as a service; its own entry is left out so that the
  // child sees just the one added below.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(std::string(serviceFdVariable) + "=", 0) != 0) options.environment->emplace_back(*e);
  options.environment->push_back(std::string(serviceFdVariable) + "=" + std::to_string(childFd));
  // Both ends are close-on-exec, so the child gets its end through this mapping alone. Our copy of
  // that end closes on return; while it stayed open, the service's exit would not show as a
  // hang-up on `mine`.
  options.inheritedFds = {{theirs.get(), childFd}};
  try {
    // The process reaps the service when it ends, whether or not anybody
    // keeps the Process object.
    auto service = process::Process::launch(std::move(options));
    return LaunchedService{std::move(mine), service->pid()};
  } catch (const process::LaunchError& error) {
    errno = error.code().value();
    return std::nullopt;
  }
}

}  // namespace quarn::xpc
