#pragma once
// The one place a child process is created. clone3 hands back the child's
// pidfd together with the child, so the pidfd always names this child: even
// when the program ignores SIGCHLD and the kernel reaps the child the moment
// it ends, it is never mistaken for a later process with the same pid, and
// its exit status is still read from the pidfd. The child starts with default
// signal dispositions, an empty signal mask and exactly the descriptors it is
// given; its failures before exec come back as the errno of the failed step.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quarn::process {
struct Termination;
}

namespace quarn::process::detail {

struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDirectory = nullptr;  // nullptr: the parent's
  // (source, target): each source is above every target, so no move
  // overwrites another's source; the sources are close-on-exec.
  std::span<const std::pair<int, int>> moves;
  // Above every target; the child gets no descriptor from here on, nor any
  // above 2 that is not a target. 0-2 that are no target stay the parent's.
  int firstFree = 3;
  bool newProcessGroup = false;  // the child leads a process group of its own
};

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // owned by the caller, close-on-exec
};

// Throws LaunchError whose text starts with `description`.
Spawned spawn(const SpawnPlan& plan, const std::string& description);

// How the ended child (spawned above) ended, collecting it if the kernel has
// not. Nothing when the status is lost: the kernel reaped the child (SIGCHLD
// ignored) and is older than 6.15, which keeps it for the pidfd.
std::optional<Termination> reap(pid_t pid, int pidfd);

}  // namespace quarn::process::detail
