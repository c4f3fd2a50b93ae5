#pragma once
// Where the platform's own files live. Every absolute path of the system
// itself resolves under one system root: QUARN_SYSTEM_ROOT, default
// /opt/quarn. Paths that users or callers give (mount points, files) are real
// paths and never pass through here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::system {

enum class SystemPath {
  fileSystemBundle,       // /Library/Filesystems/quarn.fs
  launchDaemons,          // /Library/LaunchDaemons
  privilegedHelperTools,  // /Library/PrivilegedHelperTools
  volumes,                // /Volumes
  logTool,                // /usr/bin/log
  diskImageTool,          // /usr/bin/hdiutil
  pluginKitTool,          // /usr/bin/pluginkit
  launchControlTool,      // /bin/launchctl
  mountTool,              // /sbin/mount
  sudoTool,               // sudo: the real one
  makeDirectoryTool,      // /bin/mkdir: the real one
  testTool,               // /bin/test: the real one
  daemonTemporaryDirectory,
  diskImageToolState,     // the disk-image tool's root-only folder (its lock)
  serviceSockets,         // Mach-service sockets
  logStore,               // the unified log store (JSON lines)
  signingAnchor,          // public key of the code-signing anchor
  pluginRegistry,         // registry file of file-system module builds
  launchdControlSocket,   // where quarn-launchd takes requests to load jobs
};

// The root, from QUARN_SYSTEM_ROOT (must be absolute) or /opt/quarn.
// A relative setting writes a clear error and exits with 78.
std::filesystem::path systemRoot();

// The concrete path of one entry of the table.
std::filesystem::path systemPath(SystemPath which);

// Re-roots an absolute platform path ("/Library/LaunchDaemons/x.plist")
// under the system root; the real host tools (sudo, mkdir) stay as they are.
std::filesystem::path rootedPath(std::string_view platformPath);

// Tests point the root at a temporary folder. nullopt restores the setting.
void setSystemRootForTesting(std::optional<std::filesystem::path> root);

}  // namespace quarn::system
