/*
 * Turns launch options into descriptor moves and argument arrays, has detail::spawn start the
 * child, then leaves its end to the reactor. The watch and the Process object both hold one
 * Shared; when the pidfd turns readable, Shared::reap records the termination and passes it to
 * waiting tasks and to the handler. Whoever asks later reads the stored value instead. Both sides
 * check and store under Shared's mutex, so an end is neither missed nor delivered twice.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/dispatch/read_to_end.h"
#include "platform/process/spawn.h"
#include "platform/runtime/continuation.h"
#include "platform/runtime/main.h"
#include "platform/runtime/reactor.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/timer.h"
#include "platform/system/unique_fd.h"

extern char** environ;

namespace quarn::process {
namespace {

[[noreturn]] void throwLaunch(int error, const LaunchOptions& options, const std::string& step) {
  throw LaunchError(error, "launching " + options.executable + ": " + step);
}

// What outlives a dropped Process object until the child is reaped.
struct Shared {
  pid_t pid = -1;
  int pidfd = -1;
  runtime::Reactor::Token watch = 0;
  std::mutex mutex;
  std::optional<Termination> termination;
  std::vector<runtime::Continuation<Termination>> waiters;
  std::function<void(Termination)> handler;
  std::optional<dispatch::Queue> handlerQueue;
  // The deadline's timer, and whether the child is being reaped: from then on
  // its id (and its group's) may name another process.
  runtime::Timer deadline;
  bool reaping = false;

  ~Shared() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // On the reactor thread, once the pidfd is readable: the child has ended.
  void reap() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex that the deadline's callback holds while it kills, so a kill comes
      // before the reaping or not at all.
      reaping = true;
    }
    deadline.cancel();
    // A lost status (see detail::reap) reads as exit status -1.
    Termination ended = detail::reap(pid, pidfd).value_or(Termination{Termination::Reason::exit, -1});
    std::vector<runtime::Continuation<Termination>> wake;
    std::function<void(Termination)> run;
    std::optional<dispatch::Queue> queue;
    {
      std::lock_guard lock(mutex);
      termination = ended;
      wake.swap(waiters);
      run = std::move(handler);
      queue = handlerQueue;
    }
    // Resumed without the mutex, which resumed code may want again through termination() or
    // sendSignal().
    for (auto& waiter : wake) waiter.resume(ended);
    if (run) queue->async([run = std::move(run), ended] { run(ended); });
    runtime::Reactor::Token token;
    {
      std::lock_guard lock(mutex);  // launch() stores the token under it
      token = watch;
    }
    runtime::Reactor::shared().unwatch(token);
  }
};

runtime::Async<std::string> captureAndClose(int fd) {
  // Lives in the coroutine's frame, so the descriptor is closed when the read ends, by result or
  // by exception.
  system::UniqueFd owned(fd);
  co_return co_await dispatch::readToEnd(fd);
}

}  // namespace

class Process::Impl {
public:
  std::shared_ptr<Shared> shared;
  int pipes[3] = {-1, -1, -1};
  std::optional<runtime::TaskHandle<std::string>> captures[3];

  ~Impl() {
    for (int fd : pipes) {
      if (fd >= 0) ::close(fd);
    }
  }
};

std::shared_ptr<Process> Process::launch(LaunchOptions options) {
  auto impl = std::make_unique<Impl>();
  const Stdio* stdio[3] = {&options.standardInput, &options.standardOutput, &options.standardError};
  if (options.standardInput.kind == Stdio::Kind::capture) {
    throw std::invalid_argument("standard input cannot be captured; use Stdio::pipe()");
  }

  int highestTarget = 2;
  for (const auto& mapping : options.inheritedFds) highestTarget = std::max(highestTarget, mapping.childFd);
  // With no mappings this is 3; a mapping to child descriptor 7 makes it 8.
  const int firstFree = highestTarget + 1;

  // Every descriptor the child gets is first duplicated above all target
  // numbers (close-on-exec), so no dup2 can overwrite another's source.
  std::vector<system::UniqueFd> keep;
  std::vector<std::pair<int, int>> dups;  // (source above the targets, target)
  // Closes the parent's ends should a later step throw; release() hands them on only after the
  // spawn succeeded.
  system::UniqueFd parentEnds[3];
  for (int stream = 0; stream < 3; ++stream) {
    int source = -1;
    switch (stdio[stream]->kind) {
      case Stdio::Kind::inherit:
        // No move is needed: the child starts as a copy of the parent, and runChild closes nothing
        // below 3.
        continue;
      case Stdio::Kind::null: {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) throwLaunch(errno, options, "opening /dev/null");
        keep.emplace_back(fd);
        source = fd;
        break;
      }
      case Stdio::Kind::capture:
      case Stdio::Kind::pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throwLaunch(errno, options, "creating a pipe");
        const bool input = stream == 0;
        parentEnds[stream] = system::UniqueFd(input ? fds[1] : fds[0]);
        keep.emplace_back(input ? fds[0] : fds[1]);
        source = input ? fds[0] : fds[1];
        break;
      }
      case Stdio::Kind::fd:
        source = stdio[stream]->fd;
        break;
    }
    // Swapping output and error, with from(2) for output and from(1) for error, shows the need:
    // the copies land on, say, 3 and 4, and moving 3 to 1 leaves the source for 2 intact.
    int high = fcntl(source, F_DUPFD_CLOEXEC, firstFree);
    if (high < 0) throwLaunch(errno, options, "duplicating descriptor " + std::to_string(source));
    keep.emplace_back(high);
    dups.emplace_back(high, stream);
  }
  // These moves follow those of the standard streams, so a mapping to 0-2 replaces what the stream
  // option set.
  for (const auto& mapping : options.inheritedFds) {
    if (mapping.childFd < 0) throwLaunch(EBADF, options, "negative child descriptor");
    int high = fcntl(mapping.parentFd, F_DUPFD_CLOEXEC, firstFree);
    if (high < 0) throwLaunch(errno, options, "duplicating descriptor " + std::to_string(mapping.parentFd));
    keep.emplace_back(high);
    dups.emplace_back(high, mapping.childFd);
  }

  std::vector<std::string> argvStrings;
  argvStrings.push_back(options.argv0.value_or(options.executable));
  argvStrings.insert(argvStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once the vector is complete, as its growth could move the strings;
  // both must outlive the spawn call.
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (auto& s : *options.environment) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  detail::SpawnPlan plan;
  plan.path = options.executable.c_str();
  plan.argv = argv.data();
  // An empty list gives the child an empty environment; only an absent one passes on the parent's.
  plan.envp = options.environment ? envp.data() : environ;
  plan.workingDirectory = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
  plan.moves = dups;
  plan.firstFree = firstFree;
  plan.newProcessGroup = options.newProcessGroup || options.deadline.has_value();
  auto spawned = detail::spawn(plan, "launching " + options.executable);
  // While the parent held a write end of a captured pipe, its own reader would not see end of
  // file.
  keep.clear();  // the child has its copies

  auto shared = std::make_shared<Shared>();
  shared->pid = spawned.pid;
  shared->pidfd = spawned.pidfd;
  impl->shared = shared;
  for (int stream = 0; stream < 3; ++stream) {
    if (parentEnds[stream].get() < 0) continue;
    if (stdio[stream]->kind == Stdio::Kind::capture) {
      impl->captures[stream] = runtime::spawnDetached(captureAndClose(parentEnds[stream].release()));
    } else {
      impl->pipes[stream] = parentEnds[stream].release();
    }
  }
  if (options.deadline) {
    // The group bears the child's id, which stays the child's until it is
    // reaped. Scheduled before the reaping watch, outside the lock: a
    // deadline already passed fires at once, here.
    shared->deadline = runtime::Timer::schedule(
        *options.deadline->clock, options.deadline->instant, std::nullopt, [weak = std::weak_ptr<Shared>(shared)] {
          // A weak reference, since Shared owns the timer: a strong one in its callback would form
          // a cycle.
          auto shared = weak.lock();
          if (!shared) return;
          std::lock_guard lock(shared->mutex);
          if (!shared->reaping) ::kill(-shared->pid, SIGKILL);
        });
  }
  {
    // Held across watch(): a child that has already ended can bring up reap() on the reactor
    // thread before the token is assigned, and reap() then waits for this mutex.
    std::lock_guard lock(shared->mutex);
    shared->watch =
        runtime::Reactor::shared().watch(shared->pidfd, EPOLLIN, [shared](std::uint32_t) { shared->reap(); });
  }

  auto process = std::make_shared<Process>(std::move(impl));
  return process;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  pid_ = impl_->shared->pid;
  pidfd_ = impl_->shared->pidfd;
}

Process::~Process() = default;

// Leaves -1 behind, so a second call returns -1 and the destructor does not close what the caller
// now owns.
int Process::takePipe(StandardStream stream) { return std::exchange(impl_->pipes[static_cast<int>(stream)], -1); }

runtime::Async<std::string> Process::captured(StandardStream stream) {
  auto& capture = impl_->captures[static_cast<int>(stream)];
  if (!capture) throw std::logic_error("this standard stream of the child is not captured");
  return capture->value();
}

namespace {
// Takes the shared_ptr by value: the coroutine's frame keeps Shared alive after the Process is
// gone.
runtime::Async<Termination> awaitTermination(std::shared_ptr<Shared> shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->termination) co_return *shared->termination;
  }
  co_return co_await runtime::withContinuation<Termination>([&shared](runtime::Continuation<Termination> waiter) {
    std::unique_lock lock(shared->mutex);
    // Checked again, as the child may have been reaped between the first check and this lock; a
    // waiter added then would never be resumed.
    if (shared->termination) {
      Termination ended = *shared->termination;
      lock.unlock();
      waiter.resume(ended);
      return;
    }
    shared->waiters.push_back(std::move(waiter));
  });
}
}  // namespace

runtime::Async<Termination> Process::terminated() { return awaitTermination(impl_->shared); }

Termination Process::waitBlocking() {
  return runtime::blockingWait(terminated());
}

std::optional<Termination> Process::termination() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->termination;
}

void Process::setTerminationHandler(std::function<void(Termination)> handler, dispatch::Queue queue) {
  auto& shared = impl_->shared;
  std::unique_lock lock(shared->mutex);
  if (shared->termination) {
    Termination ended = *shared->termination;
    lock.unlock();
    queue.async([handler = std::move(handler), ended] { handler(ended); });
    return;
  }
  // A second call before the child's end replaces the first handler, which then never runs.
  shared->handler = std::move(handler);
  shared->handlerQueue = std::move(queue);
}

bool Process::sendSignal(int signal) {
  std::lock_guard lock(impl_->shared->mutex);
  // Between the reaping and the moment this is set, the pidfd still names the old child, so the
  // call fails and cannot hit a process that reused the id.
  if (impl_->shared->termination) return false;
  return syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

runtime::Async<Outcome> run(LaunchOptions options) {
  const bool output = options.standardOutput.kind == Stdio::Kind::capture;
  const bool error = options.standardError.kind == Stdio::Kind::capture;
  auto process = Process::launch(std::move(options));
  Outcome outcome;
  // Waiting for one stream after the other cannot stall the child, since launch() already started
  // both readers. A process that inherited a captured stream and outlives the child delays the
  // outcome.
  if (output) outcome.output = co_await process->captured(StandardStream::output);
  if (error) outcome.error = co_await process->captured(StandardStream::error);
  outcome.termination = co_await process->terminated();
  co_return outcome;
}

}  // namespace quarn::process
