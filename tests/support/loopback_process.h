#pragma once
// Shared by the test fixtures that run a server program on loopback: free
// ports, readiness by connecting, and a child that never outlives the test.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quarn::testing {

int freeLoopbackPort();
bool loopbackAccepts(int port);

// Starts `arguments` (argv[0] a path) in its own process group; the child dies
// with the test process.
pid_t startChild(const std::vector<std::string>& arguments);
// Waits until the port accepts; throws with `diagnostics()` when the child
// exits or the time runs out.
void awaitListening(pid_t& pid, int port, const std::string& name, const std::function<std::string()>& diagnostics,
                    std::chrono::seconds limit = std::chrono::seconds(15));
// SIGTERM to the group, SIGKILL after five seconds.
void stopChild(pid_t& pid);

}  // namespace quarn::testing
