#pragma once
// Shared by the test fixtures that run a server program on loopback: free
// ports, readiness by connecting, and a child that never outlives the test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace quarn::testing {

int freeLoopbackPort();
bool loopbackAccepts(int port);

struct ChildProcess {
  std::shared_ptr<process::Process> server;    // leader of its own process group
  std::shared_ptr<process::Process> watchdog;  // kills that group when the test process goes away
  int watchdogPipe = -1;                       // our end; its closing wakes the watchdog
};

// Starts `arguments` (argv[0] a path) in its own process group, standard
// input on /dev/null. A watchdog process (group_watchdog.cpp) kills the whole
// group (the server's own children included) as soon as the test process
// ends, however it ends. `options` gives the environment and the standard
// output and error (its executable, arguments and group are set here).
ChildProcess startChild(const std::vector<std::string>& arguments, process::LaunchOptions options = {});
// Waits until the port accepts; throws with `diagnostics()` when the child
// exits or the time runs out.
void awaitListening(ChildProcess& child, int port, const std::string& name,
                    const std::function<std::string()>& diagnostics,
                    std::chrono::seconds limit = std::chrono::seconds(15));
// SIGTERM to the group, SIGKILL after five seconds; then retires the watchdog.
void stopChild(ChildProcess& child);

}  // namespace quarn::testing
