#pragma once
// Child processes, each held by a pidfd from its first instant (taken with
// the child by clone3, see spawn.h) and watched by the runtime's reactor.
// Output pipes in capture mode are read while the child runs, so a child may
// write any amount without blocking. Children start with default signal
// dispositions, an empty signal mask and only the descriptors they were given
// (0-2 plus the explicit mappings).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/async.h"
#include "platform/time/clock.h"

namespace quarn::process {

// What a standard stream of the child is connected to.
struct Stdio {
  enum class Kind {
    inherit,  // the parent's own descriptor
    null,     // /dev/null
    capture,  // output only: a pipe read into memory while the child runs
    pipe,     // a pipe whose parent end the caller takes (Process::takePipe)
    fd,       // the caller's descriptor `fd` (not consumed)
  };
  Kind kind = Kind::inherit;
  int fd = -1;

  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio capture() { return {Kind::capture, -1}; }
  static Stdio pipe() { return {Kind::pipe, -1}; }
  static Stdio from(int descriptor) { return {Kind::fd, descriptor}; }
};

struct FdMapping {
  int parentFd;  // a descriptor of the parent (not consumed)
  int childFd;   // the number it gets in the child; 0-2 only when asked for
};

struct LaunchOptions {
  std::string executable;                // a path; not searched in PATH
  std::vector<std::string> arguments;    // argv[1...]
  std::optional<std::string> argv0;      // default: the executable path
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; default: the parent's
  std::optional<std::string> workingDirectory;
  Stdio standardInput = Stdio::inherit();
  Stdio standardOutput = Stdio::inherit();
  Stdio standardError = Stdio::inherit();
  std::vector<FdMapping> inheritedFds;
  bool newProcessGroup = false;  // the child leads a process group of its own
  // When set, the child leads a process group of its own, and should it
  // still run once `clock` reaches `instant`, the whole group is killed
  // (SIGKILL): a child that waits for ever takes what it started with it.
  // The child is then reaped as any other and reads as ended by SIGKILL.
  struct Deadline {
    const time::Clock* clock = nullptr;  // must outlive the child
    time::Instant instant;
  };
  std::optional<Deadline> deadline;
};

// How a child ended. Exit status -1 when the kernel reaped the child itself
// (SIGCHLD ignored) and is too old (before 6.15) to keep its status.
struct Termination {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  int status = 0;  // the exit status, or the number of the signal that ended it

  bool succeeded() const { return reason == Reason::exit && status == 0; }
  bool operator==(const Termination&) const = default;
};

// A launch that failed (no such executable, no permission, bad descriptor...).
class LaunchError : public std::system_error {
public:
  LaunchError(int error, const std::string& what) : std::system_error(error, std::generic_category(), what) {}
};

enum class StandardStream { input = 0, output = 1, error = 2 };

class Process : public std::enable_shared_from_this<Process> {
public:
  // Starts the child. Throws LaunchError.
  static std::shared_ptr<Process> launch(LaunchOptions options);
  ~Process();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  // The parent end of a Stdio::pipe stream; the caller owns it afterwards.
  // Input pipes are the writable end. Returns -1 when there is none.
  int takePipe(StandardStream stream);

  // Everything the child wrote to a captured stream, once it reached end of
  // file (the child and every process that inherited the stream closed it).
  // Ignores cancellation. Throws std::logic_error (at once) for a stream that
  // is not captured. May be awaited by several tasks. Like terminated(), the
  // result does not need the Process object to stay alive.
  runtime::Async<std::string> captured(StandardStream stream);

  // Waits for the child's end; ignores cancellation.
  runtime::Async<Termination> terminated();
  // Blocks the calling thread until the child ended. Refused on runtime threads.
  Termination waitBlocking();
  std::optional<Termination> termination() const;

  // Runs once on `queue` when the child has ended (at once if it already has).
  void setTerminationHandler(std::function<void(Termination)> handler,
                             dispatch::Queue queue = dispatch::Queue::global());

  // Sends a signal through the pidfd; false once the child has been reaped.
  bool sendSignal(int signal);

  class Impl;
  explicit Process(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Launches and waits for the child's end and for its captured streams.
struct Outcome {
  Termination termination;
  std::string output;  // standard output when it was captured
  std::string error;   // standard error when it was captured
};
runtime::Async<Outcome> run(LaunchOptions options);

}  // namespace quarn::process
