#pragma once
// Runs a call in a forked child, so that a call that hangs in the kernel (or
// one made as another user) cannot hold or change the test itself.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace quarn::testing {

// Runs `call` in a child without the test's descriptors and tells whether it
// ended within `limit` (then its result: 0 for success, else the errno); the
// child is sent `interrupt` after `delay` when one is given.
struct ChildOutcome {
  bool ended = false;
  bool signalled = false;
  int result = -1;
};

// Runs `call` as inChild does, and sends the child `interrupt` once
// `ready()` holds, asking it every `every` while the child runs (for at most
// `limit`).
template <class Call, class Ready>
inline ChildOutcome inChildInterruptedWhen(Call call, std::chrono::seconds limit, int interrupt, Ready ready,
                                           std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::syscall(SYS_close_range, 3, ~0U, 0);
    // The interrupt must end the child, whatever the test's runner left the
    // signal set to (a shell ignores SIGINT in what it starts in the background).
    if (interrupt != 0) ::signal(interrupt, SIG_DFL);
    const int error = call();
    ::_exit(error & 0xff);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd ended{pidfd, POLLIN, 0};
  if (interrupt != 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < deadline && ::poll(&ended, 1, static_cast<int>(every.count())) == 0) {
    }
    ::kill(child, interrupt);
  }
  ChildOutcome outcome;
  outcome.ended = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
  ::close(pidfd);
  if (!outcome.ended) return outcome;  // left to the mount's end
  int status = 0;
  ::waitpid(child, &status, 0);
  outcome.signalled = WIFSIGNALED(status);
  outcome.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

template <class Call>
inline ChildOutcome inChild(Call call, std::chrono::seconds limit, int interrupt = 0,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  bool waited = false;
  // Waits out the delay once, or the child's end before it.
  return inChildInterruptedWhen(call, limit, interrupt, [&] { return std::exchange(waited, true); },
                                interrupt != 0 ? delay : std::chrono::milliseconds(0));
}

}  // namespace quarn::testing
