/*
 * Listens on behalf of every loaded job and starts a job's program only when a client connects to
 * one of its services. All job state belongs to one thread running a poll loop; job exits and
 * signals arrive on other threads and are queued in Events, which wakes the loop through an
 * eventfd. A started program inherits the job's listening sockets and accepts the waiting
 * connection itself, so the loop leaves those sockets alone until the program ends. Load requests
 * come over a control socket, and for a running job they take effect once its instance has ended.
 * The control socket is bound before any job is loaded, and sockets are removed after the jobs
 * were stopped.
 */
#include "platform/launchd/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/dispatch/signal_source.h"
#include "platform/launchd/job.h"
#include "platform/launchd/launchd_error.h"
#include "platform/launchd/supervisor_control.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/system/unix_socket.h"
#include "platform/xpc/service_launcher.h"

extern char** environ;

namespace quarn::launchd {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const log::Logger& logger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& instance = *new log::Logger([] {
    log::Logger made("kx.quarn.launchd", "supervisor");
    made.echoToStandardError("quarn-launchd: ");
    return made;
  }());
  return instance;
}

// A stopping supervisor waits this long for jobs that ignore even SIGKILL.
constexpr auto lastWait = std::chrono::seconds(5);
// A control peer has this long to send its request line.
constexpr auto controlReadTimeout = std::chrono::seconds(2);

std::string joined(const std::vector<std::string>& names) {
  return names.empty() ? std::string("no services") : fmt::format("{}", fmt::join(names, ", "));
}

// `status` holds a signal number after an uncaught signal and an exit code otherwise, so the
// reason has to be looked at first.
std::string describe(const process::Termination& termination) {
  if (termination.reason == process::Termination::Reason::uncaughtSignal)
    return fmt::format("was killed by signal {} ({})", termination.status, ::strsignal(termination.status));
  return fmt::format("exited with status {}", termination.status);
}

// MSG_NOSIGNAL turns a write to a closed connection into an ignored error; without it SIGPIPE
// could end the supervisor.
void answer(const system::UniqueFd& client, const std::string& line) {
  auto text = line + "\n";
  // A peer that stopped reading loses its answer; the supervisor never waits for it.
  [[maybe_unused]] auto sent = ::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The timeout of 0 makes this a question, not a wait. It is asked before accept4, which could
// block on a listener with nobody waiting.
bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN);
}

// Events that arrive on other threads (a job's end, a signal), handed to the
// supervisor's loop through an eventfd.
class Events {
public:
  // The pid goes along with the label because a label outlives its instances: a late exit must not
  // be taken for the end of the instance running now.
  struct Exit {
    std::string label;
    pid_t pid;
    process::Termination termination;
  };

  // Non-blocking, so that take() returns at once even if the counter is already 0.
  Events() : fd_(system::UniqueFd::adopt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    if (!fd_) throw LaunchdError(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  int fd() const { return fd_.get(); }

  // Called from the process's termination handler on another thread. The entry is queued before
  // the wake, so the loop finds it when it looks.
  void exited(Exit exit) {
    std::lock_guard lock(mutex_);
    exits_.push_back(std::move(exit));
    wake();
  }
  void signalled(int signal) {
    std::lock_guard lock(mutex_);
    signals_.push_back(signal);
    wake();
  }
  // The counter is cleared before the queues are emptied. An event added in between is returned
  // now and causes one extra, empty wake-up. The other way round, its wake-up could be read away
  // while the event stayed queued. One read clears any number of wakes: after three events the
  // counter goes from 3 to 0.
  std::pair<std::vector<Exit>, std::vector<int>> take() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(fd_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return {std::exchange(exits_, {}), std::exchange(signals_, {})};
  }

private:
  // The result can be ignored: a write that would overflow the counter fails, but the descriptor
  // is readable by then anyway.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
  }

  system::UniqueFd fd_;
  std::mutex mutex_;
  std::vector<Exit> exits_;
  std::vector<int> signals_;
};

struct Listener {
  std::string name;
  system::UniqueFd fd;
};

// A job is idle, running or stopping. `process` is null while nothing runs, and a set `killAt`
// means that SIGTERM was already sent. `replacement` is set only while an instance is still
// running; `notBefore` matters only while none is.
struct Job {
  JobDefinition definition;
  std::vector<Listener> listeners;
  std::shared_ptr<process::Process> process;
  Clock::time_point startedAt{};
  std::optional<Clock::time_point> notBefore;  // throttled until then
  std::optional<Clock::time_point> killAt;     // SIGKILL if it still runs then
  std::optional<JobDefinition> replacement;    // put in place once the running instance ended
  std::vector<system::UniqueFd> waitingLoads;  // control peers answered then
};

class Supervisor {
public:
  // Events is shared because signal and termination handlers on other threads hold it too and may
  // run after the supervisor is gone.
  explicit Supervisor(SupervisorOptions options) : options_(options), events_(std::make_shared<Events>()) {}
  // Does the clean-up when run() leaves by an exception. After a normal stop there is nothing left
  // to remove: the jobs are cleared and the control path is empty.
  ~Supervisor() { removeSockets(); }

  int run() {
    bindControlSocket();
    watchSignals();
    // A job that is refused is logged and left out; the others are still served.
    auto installed = installedJobs();
    for (const auto& refusal : installed.refusals) logger().error("Refusing job: %s", refusal);
    for (auto& definition : installed.jobs) {
      try {
        addJob(std::move(definition));
      } catch (const LaunchdError& error) {
        logger().error("Refusing job: %s", error.what());
      }
    }
    logger().notice("Serving %zu job(s) under %s", jobs_.size(), system::systemRoot().string());
    if (options_.notifyReady) {
      std::fputs("ready\n", stdout);
      // Standard output is buffered in full when it is a pipe, so without the flush a waiting
      // parent would not see the line.
      std::fflush(stdout);
    }
    auto signal = serve();
    stop(signal);
    return 0;
  }

private:
  // --- Sockets -----------------------------------------------------------

  void bindControlSocket() {
    auto path = system::systemPath(system::SystemPath::launchdControlSocket);
    std::error_code ignored;
    // A failure here is ignored because the bind that follows then fails and reports it.
    fs::create_directories(path.parent_path(), ignored);
    control_ = system::listenAtUnixSocket(path, 0600, 16);
    // A socket that answers belongs to a supervisor that still serves this root.
    if (!control_ && errno == EADDRINUSE)
      throw LaunchdError(fmt::format("another quarn-launchd serves {}", system::systemRoot().string()));
    if (!control_)
      throw LaunchdError(fmt::format("binding the control socket {}: {}", path.string(), std::strerror(errno)));
    // Set only after the bind succeeded. When another supervisor holds the socket the path stays
    // empty, and the destructor does not unlink that supervisor's socket.
    controlPath_ = path;
  }

  void removeSockets() {
    for (auto& [label, job] : jobs_)
      for (auto& listener : job.listeners) unbind(listener);
    jobs_.clear();
    if (!controlPath_.empty()) ::unlink(controlPath_.c_str());
    controlPath_.clear();
  }

  // Keeps owners_ in step with the listeners: once the name is erased, another job may claim the
  // service.
  void unbind(Listener& listener) {
    ::unlink(xpc::machServiceSocketPath(listener.name).c_str());
    listener.fd.reset();
    owners_.erase(listener.name);
  }

  void watchSignals() {
    for (int number : {SIGTERM, SIGINT}) {
      auto source = dispatch::SignalSource::make(number, dispatch::Queue::global());
      // The handler only queues the number. It captures the shared Events and not `this`, so it
      // never touches job state from its own thread.
      source->setEventHandler([events = events_, number] { events->signalled(number); });
      source->activate();
      signals_.push_back(std::move(source));
    }
  }

  // --- Jobs --------------------------------------------------------------

  // Checks that no other job serves one of `definition`'s services.
  void checkServices(const JobDefinition& definition) const {
    for (const auto& name : definition.machServices) {
      auto owner = owners_.find(name);
      // A service already owned by the same label is no conflict, which is what lets a reload keep
      // its services.
      if (owner != owners_.end() && owner->second != definition.label)
        throw LaunchdError(fmt::format("{}: Mach service {} is already served by job {}",
                                       definition.definedBy.string(), name, owner->second));
    }
  }

  // Binds what `definition` adds, keeps the listeners (and their waiting
  // connections) of services that stay, and removes the others. On failure
  // the job is left as it was.
  void applyDefinition(Job& job, JobDefinition definition) {
    checkServices(definition);
    auto bound = [&](const std::string& name) {
      return std::find_if(job.listeners.begin(), job.listeners.end(),
                          [&](const Listener& listener) { return listener.name == name; });
    };
    std::vector<Listener> added;
    for (const auto& name : definition.machServices) {
      if (bound(name) != job.listeners.end()) continue;
      auto fd = xpc::bindMachServiceListener(name);
      if (!fd) {
        // Taken before the unlink calls, which may change errno. Their descriptors close when
        // `added` goes out of scope, but the socket files have to be removed by hand.
        auto reason = std::strerror(errno);
        for (auto& listener : added) ::unlink(xpc::machServiceSocketPath(listener.name).c_str());
        throw LaunchdError(fmt::format("binding Mach service {} at {}: {}", name,
                                       xpc::machServiceSocketPath(name).string(), reason));
      }
      added.push_back(Listener{name, std::move(fd)});
    }
    std::vector<Listener> listeners;
    for (auto& listener : job.listeners) {
      if (std::find(definition.machServices.begin(), definition.machServices.end(), listener.name) !=
          definition.machServices.end())
        listeners.push_back(std::move(listener));
      else
        unbind(listener);
    }
    for (auto& listener : added) {
      // Recorded only now, so a failed bind leaves no ownership behind for a service that nobody
      // serves.
      owners_[listener.name] = definition.label;
      listeners.push_back(std::move(listener));
    }
    job.listeners = std::move(listeners);
    job.definition = std::move(definition);
    // Throttling belonged to the old definition; the new program may start with the next
    // connection.
    job.notBefore.reset();
  }

  void addJob(JobDefinition definition) {
    // Copied because `definition` is moved from on the way. If applyDefinition throws, the job
    // never enters jobs_.
    auto label = definition.label;
    Job job;
    applyDefinition(job, std::move(definition));
    logger().notice("Loaded job %s: %s for %s", label, job.definition.program.string(),
                    joined(job.definition.machServices));
    jobs_.emplace(label, std::move(job));
  }

  // Does not accept the connection that caused the start: it stays in the listener's queue for the
  // new process. A failed launch is logged and throttled, not thrown, so the loop goes on with the
  // other jobs.
  void start(Job& job, const std::string& service) {
    const auto& definition = job.definition;
    process::LaunchOptions launch;
    launch.executable = definition.program.string();
    launch.arguments = definition.arguments;
    launch.standardInput = process::Stdio::null();
    launch.standardOutput = process::Stdio::null();
    launch.workingDirectory = "/";
    launch.newProcessGroup = true;
    std::vector<std::string> environment;
    // Leaves out inherited entries that are set again below, since two entries of one name would
    // make the value depend on the reader. The descriptor variables of the supervisor's own
    // environment are dropped too, as their numbers mean nothing in the new process.
    auto overridden = [&](std::string_view entry) {
      auto name = entry.substr(0, entry.find('='));
      if (name == xpc::listenerFdsVariable || name == xpc::serviceFdVariable) return true;
      return std::any_of(definition.environment.begin(), definition.environment.end(),
                         [&](const auto& variable) { return variable.first == name; });
    };
    for (char** entry = environ; *entry; ++entry)
      if (!overridden(*entry)) environment.emplace_back(*entry);
    for (const auto& [name, value] : definition.environment) environment.push_back(name + "=" + value);
    std::vector<std::string> handed;
    // 0, 1 and 2 are the standard streams. Listeners for A and B become descriptors 3 and 4 and
    // are announced as "A=3,B=4".
    int next = 3;
    for (const auto& listener : job.listeners) {
      launch.inheritedFds.push_back({listener.fd.get(), next});
      handed.push_back(fmt::format("{}={}", listener.name, next++));
    }
    environment.push_back(fmt::format("{}={}", xpc::listenerFdsVariable, fmt::join(handed, ",")));
    launch.environment = std::move(environment);

    // Taken before the launch, so that a launch that fails is throttled from here as well.
    job.startedAt = Clock::now();
    try {
      job.process = process::Process::launch(std::move(launch));
    } catch (const process::LaunchError& error) {
      logger().error("Failed to start job %s: %s", definition.label, error.what());
      refuseWaitingConnections(job);
      job.notBefore = job.startedAt + definition.throttleInterval;
      return;
    }
    auto pid = job.process->pid();
    logger().notice("Started job %s (pid %d) for a connection on %s", definition.label, pid, service);
    job.process->setTerminationHandler(
        [events = events_, label = definition.label, pid](process::Termination termination) {
          events->exited({label, pid, termination});
        });
  }

  // Clients of a job that cannot run fail at once instead of waiting.
  void refuseWaitingConnections(Job& job) {
    std::size_t refused = 0;
    for (auto& listener : job.listeners) {
      while (readable(listener.fd.get())) {
        auto client = system::UniqueFd::adopt(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) break;
        ++refused;
      }
    }
    if (refused) logger().error("Closed %zu connection(s) waiting for job %s", refused, job.definition.label);
  }

  // Does nothing for a job that is not running or is already stopping. A second request therefore
  // does not put off the SIGKILL deadline set by the first.
  void stopInstance(Job& job, const char* why) {
    if (!job.process || job.killAt) return;
    logger().notice("Stopping job %s (pid %d): %s", job.definition.label, job.process->pid(), why);
    job.process->sendSignal(SIGTERM);
    job.killAt = Clock::now() + job.definition.exitTimeout;
  }

  void ended(const Events::Exit& exit) {
    auto found = jobs_.find(exit.label);
    // Ignores an exit that does not belong to the current instance.
    if (found == jobs_.end() || !found->second.process || found->second.process->pid() != exit.pid) return;
    auto& job = found->second;
    auto ranFor = Clock::now() - job.startedAt;
    logger().notice("Job %s (pid %d) %s", exit.label, exit.pid, describe(exit.termination));
    job.process.reset();
    job.killAt.reset();
    // A replaced job was stopped on purpose, so it skips the throttling below and can start again
    // at once.
    if (job.replacement) {
      auto replacement = std::move(*job.replacement);
      job.replacement.reset();
      reload(job, std::move(replacement));
      return;
    }
    // The wait counts from the start, not from the end. With an interval of 10 s, a job that ends
    // after 3 s may start again 7 s later; one that ran for 12 s may start at once.
    if (ranFor < job.definition.throttleInterval) {
      job.notBefore = job.startedAt + job.definition.throttleInterval;
      logger().notice("Job %s ended within %lld s of its start; it starts again no sooner than that", exit.label,
                      static_cast<long long>(job.definition.throttleInterval.count()));
    }
  }

  // Puts a new definition in place for a job that does not run, and answers
  // the control peers that asked for it.
  void reload(Job& job, JobDefinition definition) {
    std::string result = "loaded";
    try {
      applyDefinition(job, std::move(definition));
      logger().notice("Reloaded job %s: %s for %s", job.definition.label, job.definition.program.string(),
                      joined(job.definition.machServices));
    } catch (const LaunchdError& error) {
      logger().error("Failed to reload job %s: %s", job.definition.label, error.what());
      result = fmt::format("failed {}", error.what());
    }
    for (auto& peer : job.waitingLoads) answer(peer, result);
    job.waitingLoads.clear();
  }

  // --- Control -----------------------------------------------------------

  void serveControlPeer() {
    auto peer = system::UniqueFd::adopt(::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The failure of getsockopt is tested first: the zeroed credentials would otherwise read as
    // uid 0 and be let in.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != 0 && credentials.uid != ::geteuid())) {
      logger().error("Refused a control request from user %d (pid %d)", static_cast<int>(credentials.uid),
                     static_cast<int>(credentials.pid));
      answer(peer, "failed not permitted");
      return;
    }
    auto line = readLine(peer);
    auto label = line ? parseLoadRequest(*line) : std::nullopt;
    if (!label) {
      answer(peer, "failed malformed request");
      return;
    }
    // The connection moves along with the request, because the answer may have to wait until a
    // running instance has ended.
    load(*label, std::move(peer));
  }

  // One line, within the length limit and the time limit; nothing otherwise.
  static std::optional<std::string> readLine(const system::UniqueFd& peer) {
    std::string line;
    auto deadline = Clock::now() + controlReadTimeout;
    while (line.size() <= maxControlLineLength) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd watch{peer.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buffer[maxControlLineLength + 1];
      auto got = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return std::nullopt;
      line.append(buffer, static_cast<std::size_t>(got));
      // Whatever follows the newline is dropped; a connection carries one request.
      if (auto end = line.find('\n'); end != std::string::npos) {
        line.resize(end);
        return line;
      }
    }
    return std::nullopt;
  }

  void load(const std::string& label, system::UniqueFd peer) {
    JobDefinition definition;
    try {
      // The definition comes from the installed files at the time of the request; the peer
      // supplies only the label.
      definition = findInstalledJob(label);
    } catch (const LaunchdError& error) {
      logger().error("Failed to load job %s: %s", label, error.what());
      answer(peer, fmt::format("failed {}", error.what()));
      return;
    }
    auto found = jobs_.find(label);
    if (found == jobs_.end()) {
      try {
        addJob(std::move(definition));
        answer(peer, "loaded");
      } catch (const LaunchdError& error) {
        logger().error("Failed to load job %s: %s", label, error.what());
        answer(peer, fmt::format("failed {}", error.what()));
      }
      return;
    }
    auto& job = found->second;
    // Queued before either branch below, since reload() answers whoever is in waitingLoads.
    job.waitingLoads.push_back(std::move(peer));
    if (job.process) {
      // The running instance runs the old program: the next connection must
      // start the new one.
      job.replacement = std::move(definition);
      // A further load before the instance ends overwrites the replacement, so the last definition
      // wins and all waiting peers get its result.
      stopInstance(job, "its job was replaced");
      return;
    }
    reload(job, std::move(definition));
  }

  // --- The loop ----------------------------------------------------------

  // Serves until a stopping signal arrives; returns it.
  int serve() {
    while (true) {
      auto now = Clock::now();
      // Entry 0 is the event queue and entry 1 the control socket. Listeners start at 2, so entry
      // i belongs to watchedLabels[i - 2].
      std::vector<pollfd> watches{{events_->fd(), POLLIN, 0}, {control_.get(), POLLIN, 0}};
      std::vector<std::string> watchedLabels;
      std::optional<Clock::time_point> wakeAt;
      auto earliest = [&](Clock::time_point at) { wakeAt = wakeAt ? std::min(*wakeAt, at) : at; };
      for (auto& [label, job] : jobs_) {
        if (job.killAt) earliest(*job.killAt);
        // The running process accepts on these sockets itself. Watching them here too would wake
        // the loop for connections that are not its concern.
        if (job.process) continue;
        if (job.notBefore && *job.notBefore > now) {
          earliest(*job.notBefore);
          continue;
        }
        job.notBefore.reset();
        for (const auto& listener : job.listeners) {
          watches.push_back({listener.fd.get(), POLLIN, 0});
          watchedLabels.push_back(label);
        }
      }
      int timeout = -1;
      // Rounded up so that poll does not return just before the deadline and spin: 1.2 ms becomes
      // 2. The upper bound also keeps a deadline of time_point::max() within an int; it becomes 60
      // s.
      if (wakeAt)
        timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count(), 0, 60'000));
      if (::poll(watches.data(), watches.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        throw LaunchdError(fmt::format("poll: {}", std::strerror(errno)));
      }

      if (watches[0].revents & POLLIN) {
        auto [exits, signals] = events_->take();
        // Exits are handled before a signal ends the loop, so stop() does not wait for an instance
        // that is already gone.
        for (const auto& exit : exits) ended(exit);
        if (!signals.empty()) return signals.front();
      }
      for (std::size_t i = 2; i < watches.size(); ++i) {
        if (!(watches[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        // Looked up again for each entry: if clients wait on two services of one job, the first
        // entry starts it and the second must find it running and be skipped.
        auto found = jobs_.find(watchedLabels[i - 2]);
        if (found == jobs_.end() || found->second.process) continue;
        auto& job = found->second;
        auto listener = std::find_if(job.listeners.begin(), job.listeners.end(),
                                     [&](const Listener& l) { return l.fd.get() == watches[i].fd; });
        start(job, listener != job.listeners.end() ? listener->name : std::string("?"));
      }
      killOverdue();
      // Comes last because a load can close or add listeners, and the entries in `watches` would
      // then no longer match the jobs.
      if (watches[1].revents & POLLIN) serveControlPeer();
    }
  }

  void killOverdue() {
    auto now = Clock::now();
    for (auto& [label, job] : jobs_) {
      if (!job.process || !job.killAt || *job.killAt > now) continue;
      logger().error("Job %s (pid %d) did not end in %lld s after SIGTERM; killing it", label, job.process->pid(),
                     static_cast<long long>(job.definition.exitTimeout.count()));
      job.process->sendSignal(SIGKILL);
      // Marks the job as killed: this time is never reached, so SIGKILL is sent once, while killAt
      // stays set and stop() can recognize the state.
      job.killAt = Clock::time_point::max();
    }
  }

  void stop(int signal) {
    logger().notice("Stopping on signal %d (%s)", signal, ::strsignal(signal));
    for (auto& [label, job] : jobs_) {
      for (auto& peer : job.waitingLoads) answer(peer, "failed quarn-launchd is stopping");
      job.waitingLoads.clear();
      job.replacement.reset();
      // Clears a stop already under way, as stopInstance would otherwise skip the job. The
      // instance gets SIGTERM again and a fresh deadline.
      job.killAt.reset();
      stopInstance(job, "quarn-launchd is stopping");
    }
    std::optional<Clock::time_point> giveUpAt;
    while (true) {
      killOverdue();
      auto running = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) { return entry.second.process; });
      if (running == 0) break;
      auto now = Clock::now();
      bool allKilled = std::all_of(jobs_.begin(), jobs_.end(), [](const auto& entry) {
        return !entry.second.process || entry.second.killAt == Clock::time_point::max();
      });
      // The last wait starts once every instance still running was sent SIGKILL, and is set only
      // once so that later passes do not extend it.
      if (allKilled && !giveUpAt) giveUpAt = now + lastWait;
      if (giveUpAt && now >= *giveUpAt) {
        logger().error("%zd job(s) did not end after SIGKILL", running);
        break;
      }
      auto wakeAt = giveUpAt.value_or(Clock::time_point::max());
      for (const auto& [label, job] : jobs_)
        if (job.process && job.killAt) wakeAt = std::min(wakeAt, *job.killAt);
      auto timeout = std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count(), 0, 1000);
      pollfd watch{events_->fd(), POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(timeout)) > 0) {
        // Only exits are looked at; further signals are taken from the queue and dropped. The
        // process is reset here and not through ended(), since neither throttling nor reloading
        // matters any more.
        for (const auto& exit : events_->take().first) {
          auto found = jobs_.find(exit.label);
          if (found == jobs_.end() || !found->second.process || found->second.process->pid() != exit.pid) continue;
          logger().notice("Job %s (pid %d) %s", exit.label, exit.pid, describe(exit.termination));
          found->second.process.reset();
        }
      }
    }
    removeSockets();
    logger().notice("Stopped");
  }

  SupervisorOptions options_;
  std::shared_ptr<Events> events_;
  std::vector<std::shared_ptr<dispatch::SignalSource>> signals_;
  system::UniqueFd control_;
  fs::path controlPath_;
  std::map<std::string, Job> jobs_;
  // Holds one entry for each bound listener: applyDefinition adds it, unbind removes it, and
  // checkServices relies on it to keep two jobs off one service.
  std::map<std::string, std::string> owners_;  // Mach service -> label
};

}  // namespace

// The supervisor lives on this stack frame, so a LaunchdError passing through still runs its
// destructor and removes the sockets.
int runSupervisor(const SupervisorOptions& options) {
  Supervisor supervisor(options);
  return supervisor.run();
}

}  // namespace quarn::launchd
