#pragma once
// Where named services live: Mach-service sockets under the system root
// (bound by the server, or inherited from a supervisor), and XPC services
// inside the calling program's bundle, started with one end of a socketpair.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/system/unique_fd.h"

namespace quarn::xpc {

// Inherited descriptors: "QUARN_XPC_LISTENER_FDS=name=fd,name=fd" names the
// listening sockets a supervisor bound for the job; "QUARN_XPC_SERVICE_FD=fd"
// is an XPC service's connection to the client that started it.
inline constexpr const char* listenerFdsVariable = "QUARN_XPC_LISTENER_FDS";
inline constexpr const char* serviceFdVariable = "QUARN_XPC_SERVICE_FD";

std::filesystem::path machServiceSocketPath(const std::string& name);
// A client socket connected to the Mach service's socket (credentials passed
// with every message); empty (errno set) when nobody listens there.
system::UniqueFd connectMachService(const std::string& name);
// A listening socket bound at the Mach service's path, replacing a socket that
// an earlier run left there, open to every local user: whether a peer may call
// is the server's decision (its requirement), not the file mode's. Servers
// bind it themselves in tests; quarn-launchd binds it for its jobs. Empty
// (errno set) on failure.
system::UniqueFd bindMachServiceListener(const std::string& name);
// A listening socket for `name` inherited from a supervisor; empty if none.
system::UniqueFd inheritedListenerFd(const std::string& name);

// The bundle of the running program: the folder above Contents/MacOS of the
// executable, or the executable's folder when it is not inside a bundle.
std::filesystem::path mainBundlePath();
void setMainBundlePathForTesting(std::optional<std::filesystem::path> path);

// The executable of the XPC service `name` in the main bundle.
std::optional<std::filesystem::path> serviceExecutable(const std::string& name);

struct LaunchedService {
  system::UniqueFd socket;
  pid_t pid = 0;
};
// Starts the service clean (through platform/process: default signal
// dispositions, no blocked signal, descriptors 0-2 and the other end of a
// fresh socketpair on descriptor 3, nothing else) and reaps it when it ends;
// nullopt (errno set) when it cannot be started.
std::optional<LaunchedService> launchService(const std::string& name);

}  // namespace quarn::xpc
