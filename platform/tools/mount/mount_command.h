#pragma once
// The mount tool of the system root for the file-system types "quarn" and
// "quarn-local":
//
//   mount [-v] [-F] -t quarn|quarn-local [-o OPTIONS]... [--] SPECIAL MOUNTPOINT
//
// It finds the module build registered for the type in the plug-in registry
// (platform/tools/pluginkit/plugin_registry.h), checks that the build's bundle
// is validly signed by the system's anchor under the build's identifier, and
// starts the bundle's executable, as the user who runs the tool, with
//
//   <executable> mount -t TYPE [-o OPTIONS] -- SPECIAL MOUNTPOINT
//
// and the report descriptor of platform/tools/mount/mount_report.h. It waits
// for the module's report (at most reportTimeout), then exits: 0 when the
// module reports the volume mounted (the module goes on serving in a process
// group of its own), the module's status when it reports a failure, 1 when it
// ends without a report or does not report in time (it is killed then).
// -v prints "SPECIAL on MOUNTPOINT (TYPE)" once mounted; -F (mount through
// the module) is the only road here and changes nothing; the -o options
// (joined with ",") go to the module unread.
//
// Other exit statuses: 64 for a usage error (an unknown option or type, a
// missing operand, a mount point that is not an absolute path), 69 when no
// enabled, validly signed build of the type is registered, 71 when the
// registry cannot be read or the module cannot be started.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quarn::mounttool {

inline constexpr int usageStatus = 64;
inline constexpr int unavailableStatus = 69;
inline constexpr int systemFailureStatus = 71;

struct MountCommand {
  bool verbose = false;
  std::string type;
  std::vector<std::string> options;
  std::string special;
  std::filesystem::path mountPoint;
  bool operator==(const MountCommand&) const = default;
};

// The command of an argument vector (argv[0] is the tool), or the usage
// error's message.
tl::expected<MountCommand, std::string> parseMountCommand(const std::vector<std::string>& argv);

// Runs the command and returns the exit status; messages go to standard error.
int runMount(const MountCommand& command, std::chrono::milliseconds reportTimeout);

}  // namespace quarn::mounttool
