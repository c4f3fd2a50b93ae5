/*
 * Maps the platform's own paths to places on this host. systemPath() looks an entry up in the
 * table and passes its platform path to rootedPath(), which either leaves it alone or puts it
 * under systemRoot(). The root comes from the test override, else the cached setting, and both are
 * guarded by one mutex.
 */
#include "platform/system/system_paths.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/system/environment.h"

namespace quarn::system {
namespace {

// Never destroyed: threads of the runtime's pool may still ask for the root
// while the process runs its exit handlers.
struct RootState {
  std::mutex mutex;
  std::optional<std::filesystem::path> override;
  std::optional<std::filesystem::path> cached;
};
RootState& rootState() {
  // The static local is initialised once even when several threads call first, and the object
  // behind it is deliberately leaked.
  static auto* state = new RootState;
  return *state;
}

constexpr std::string_view kDefaultRoot = "/opt/quarn";

struct Entry {
  SystemPath which;
  std::string_view platformPath;  // as the platform names it
  bool rooted;                    // false: a real host path
};

// Each SystemPath value needs a row here, as systemPath() aborts on one it cannot find.
constexpr Entry kTable[] = {
    {SystemPath::fileSystemBundle, "/Library/Filesystems/quarn.fs", true},
    {SystemPath::launchDaemons, "/Library/LaunchDaemons", true},
    {SystemPath::privilegedHelperTools, "/Library/PrivilegedHelperTools", true},
    {SystemPath::volumes, "/Volumes", true},
    {SystemPath::logTool, "/usr/bin/log", true},
    {SystemPath::diskImageTool, "/usr/bin/hdiutil", true},
    {SystemPath::pluginKitTool, "/usr/bin/pluginkit", true},
    {SystemPath::launchControlTool, "/bin/launchctl", true},
    {SystemPath::mountTool, "/sbin/mount", true},
    {SystemPath::sudoTool, "/usr/bin/sudo", false},
    {SystemPath::makeDirectoryTool, "/bin/mkdir", false},
    {SystemPath::testTool, "/bin/test", false},
    {SystemPath::daemonTemporaryDirectory, "/private/var/tmp/kx.quarn.daemon", true},
    {SystemPath::diskImageToolState, "/private/var/run/hdiutil", true},
    {SystemPath::serviceSockets, "/var/run/quarn", true},
    {SystemPath::logStore, "/var/log/quarn/unified.jsonl", true},
    {SystemPath::signingAnchor, "/etc/quarn/anchor.pem", true},
    {SystemPath::pluginRegistry, "/var/db/quarn/pluginkit.json", true},
    {SystemPath::launchdControlSocket, "/var/run/quarn-launchd.control", true},
};

}  // namespace

std::filesystem::path systemRoot() {
  auto& state = rootState();
  std::lock_guard lock(state.mutex);
  if (state.override) return *state.override;
  // The environment is read only until a root is cached, so later changes to the variable have no
  // effect in this process.
  if (state.cached) return *state.cached;
  auto setting = environmentValue("QUARN_SYSTEM_ROOT");
  // An empty setting counts as unset and gives the default.
  std::filesystem::path root = setting && !setting->empty() ? *setting : std::string(kDefaultRoot);
  if (!root.is_absolute()) {
    std::fprintf(stderr, "QUARN_SYSTEM_ROOT: \"%s\" is not an absolute path; give a path such as /opt/quarn.\n",
                 root.c_str());
    std::exit(78);
  }
  state.cached = root.lexically_normal();
  return *state.cached;
}

std::filesystem::path rootedPath(std::string_view platformPath) {
  // Only an exact match with an unrooted row keeps the host path: "/bin/mkdir" stays, while
  // "/bin/mkdir/x" goes under the root.
  for (const auto& entry : kTable) {
    if (!entry.rooted && entry.platformPath == platformPath) return std::filesystem::path(platformPath);
  }
  if (platformPath == "sudo") return "/usr/bin/sudo";
  std::filesystem::path path(platformPath);
  // relative_path() drops the leading slash; joining an absolute path would discard the root. With
  // the default root, "/Volumes" becomes "/opt/quarn/Volumes".
  return systemRoot() / path.relative_path();
}

std::filesystem::path systemPath(SystemPath which) {
  for (const auto& entry : kTable) {
    if (entry.which == which) return rootedPath(entry.platformPath);
  }
  std::fprintf(stderr, "systemPath: entry %d is missing from the path table\n", static_cast<int>(which));
  std::abort();
}

void setSystemRootForTesting(std::optional<std::filesystem::path> root) {
  auto& state = rootState();
  std::lock_guard lock(state.mutex);
  // The cached setting is left untouched, so nullopt brings it back without reading the
  // environment again.
  state.override = root;
}

}  // namespace quarn::system
