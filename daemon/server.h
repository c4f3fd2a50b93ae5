#pragma once
// The daemon's server: the daemon service (peers must satisfy the daemon's
// code-signing requirement) and the mount service (open to every local
// user), sharing one broker. Each answers "version" with the program's
// bundle version. Their listening sockets are the ones a supervisor handed
// the process, or bound under the system root when none were handed over.

#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "daemon/server_broker.h"
#include "platform/runtime/executor.h"
#include "platform/time/clock.h"
#include "xpc/xpc_server.h"

namespace quarn::daemon {

struct ServerSettings {
  const time::Clock* clock = &time::continuousClock();  // rendezvous deadlines
  std::filesystem::path daemonExecutable;              // started again for each preflight
  runtime::ExecutorRef timerExecutor;                  // the broker's timers; null: the shared pool
};

struct DaemonServer {
  std::shared_ptr<qnxpc::XPCServer> server;
  std::shared_ptr<ServerBroker> broker;
};

// Inactive until the caller activates (or runs) the server.
DaemonServer makeServer(ServerSettings settings);

// Every connection and every request in flight holds descriptors; the usual
// soft limit of 1024 would let a few users' idle connections and hung
// requests take them all. Raises the process's soft limit to
// daemonDescriptorLimit (or the hard limit, if lower); children inherit it.
inline constexpr rlim_t daemonDescriptorLimit = 65536;
void raiseDescriptorLimit();

}  // namespace quarn::daemon
