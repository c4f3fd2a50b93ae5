#include "platform/runtime/reactor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/runtime/direct_resume.h"
#include "platform/runtime/executor.h"
#include "platform/system/fatal.h"

namespace quarn::runtime {
namespace {

constexpr const char* kReactorTag = "QNRuntime/Reactor";
thread_local bool tlOnReactor = false;

[[noreturn]] void failSystemCall(unsigned line, const char* call) {
  system::fatalError(kReactorTag, line, std::string(call) + " failed: " + std::strerror(errno));
}

constexpr Reactor::Token kUptimeTimerFd = 1;
constexpr Reactor::Token kContinuousTimerFd = 2;
constexpr Reactor::Token kFirstToken = 3;

}  // namespace

class Reactor::Impl {
public:
  Impl() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) failSystemCall(1, "epoll_create1");
    clocks_[0].fd = makeTimerFd(CLOCK_MONOTONIC, kUptimeTimerFd);
    clocks_[1].fd = makeTimerFd(CLOCK_BOOTTIME, kContinuousTimerFd);
    for (int i = 0; i < kThreads; ++i) std::thread([this] { loop(); }).detach();
  }

  Token watch(int fd, std::uint32_t events, ReadyCallback callback, bool arrivals) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "watching descriptor " + std::to_string(fd));
    auto watch = std::make_shared<Watch>(copy, events, std::move(callback), arrivals);
    Token token;
    {
      std::lock_guard lock(mutex_);
      token = nextToken_++;
      watches_.emplace(token, watch);
    }
    // Registered once listed, so that its first event finds it.
    if (control(EPOLL_CTL_ADD, token, *watch, events) != 0) {
      int error = errno;
      std::lock_guard lock(mutex_);
      watches_.erase(token);
      throw std::system_error(error, std::generic_category(), "epoll_ctl add of descriptor " + std::to_string(fd));
    }
    return token;
  }

  void rearm(Token token, bool drained) {
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(token);
      if (it == watches_.end()) return;
      // Nothing was left to read, and what arrives from now on raises an
      // edge the kernel still reports: no need to have it look again,
      // unless the kernel was told to stop reporting or an event left
      // something else. Listed, the watch is alive without a reference.
      if (drained && it->second->arrivals && it->second->armIfReporting()) return;
      watch = it->second;
    }
    if (!watch->arrivals) return modify(token, *watch, watch->events);
    std::lock_guard lock(watch->state);
    watch->flags.store(kArmed | kReporting, std::memory_order_release);
    modify(token, *watch, watch->events);
  }

  void disarm(Token token) {
    auto watch = find(token);
    if (!watch) return;
    if (!watch->arrivals) return modify(token, *watch, 0);
    std::lock_guard lock(watch->state);
    watch->flags.fetch_and(static_cast<std::uint8_t>(~(kArmed | kReporting)), std::memory_order_acq_rel);
    modify(token, *watch, 0);
  }

  void unwatch(Token token) {
    std::shared_ptr<Watch> watch;
    std::unique_lock lock(mutex_);
    if (auto it = watches_.find(token); it != watches_.end()) {
      watch = std::move(it->second);
      watches_.erase(it);
      // Unlisted, it starts no callback; a rearm or disarm still holding it
      // finds it unregistered (ENOENT) and the descriptor open.
      lock.unlock();
      epoll_ctl(epoll_, EPOLL_CTL_DEL, watch->fd, nullptr);
      lock.lock();
    }
    // A running callback uses the watch without holding a reference: it is
    // let go once the callback has ended, by the dispatcher when the
    // callback unwatches itself.
    if (watch && tlOnReactor && running_.load(std::memory_order_relaxed) == token) {
      retired_ = std::move(watch);
      return;
    }
    waitUntilNotRunning(lock, token);
  }

  Token addTimer(time::ClockKind kind, time::Instant deadline, std::function<void()> fire) {
    auto& clock = clockOf(kind);
    std::lock_guard lock(mutex_);
    Token token = nextToken_++;
    timers_.emplace(token, TimerEntry{&clock, deadline, std::move(fire)});
    clock.queue.emplace(deadline.nanoseconds(), token);
    program(clock);
    return token;
  }

  bool cancelTimer(Token token) {
    std::unique_lock lock(mutex_);
    auto it = timers_.find(token);
    bool removed = false;
    if (it != timers_.end()) {
      it->second.clock->queue.erase({it->second.deadline.nanoseconds(), token});
      timers_.erase(it);
      removed = true;
    }
    waitUntilNotRunning(lock, token);
    return removed;
  }

private:
  // Shared by whoever uses it at the moment: the system calls on its
  // descriptor run outside mutex_, and the descriptor closes with the last
  // holder, so none of them can reach a descriptor reused meanwhile.
  struct Watch {
    Watch(int f, std::uint32_t e, ReadyCallback c, bool a) : fd(f), events(e), callback(std::move(c)), arrivals(a) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { close(fd); }
    const int fd;
    const std::uint32_t events;
    const ReadyCallback callback;
    // Registered edge-triggered (each arrival raises an event) instead of
    // one-shot; whether it is armed is then kept here. `state` also orders
    // the epoll_ctl calls on the descriptor, so that the kernel ends up in
    // the state last decided here.
    const bool arrivals;
    std::mutex state;
    // kArmed, kReporting and kLookAgain. A change of kReporting and the
    // epoll_ctl call that follows it are made under `state`; taking an
    // event and a rearm that needs no system call change the others
    // without it.
    std::atomic<std::uint8_t> flags{kArmed | kReporting};

    // A rearm of a watch read dry that the kernel still reports and that
    // has nothing to look at again: true when done without a system call.
    bool armIfReporting() {
      auto now = flags.load(std::memory_order_acquire);
      while ((now & (kReporting | kLookAgain)) == kReporting) {
        if (flags.compare_exchange_weak(now, now | kArmed, std::memory_order_acq_rel)) return true;
      }
      return false;
    }
  };
  // The next event runs the callback.
  static constexpr std::uint8_t kArmed = 1;
  // The kernel reports the watch's events.
  static constexpr std::uint8_t kReporting = 2;
  // An event came while disarmed and was dropped, or told of a hang-up or
  // error, which raises no new edge once the owner has read the data before
  // it.
  static constexpr std::uint8_t kLookAgain = 4;
  struct ClockTimers {
    int fd = -1;
    clockid_t id = CLOCK_MONOTONIC;
    std::set<std::pair<std::int64_t, Token>> queue;
  };
  struct TimerEntry {
    ClockTimers* clock;
    time::Instant deadline;
    std::function<void()> fire;
  };

  // Tolerates a watch unregistered meanwhile by unwatch (ENOENT).
  void modify(Token token, const Watch& watch, std::uint32_t events) {
    if (control(EPOLL_CTL_MOD, token, watch, events) != 0 && errno != ENOENT) failSystemCall(2, "epoll_ctl mod");
  }

  // Whether the event of an edge-triggered watch may run its callback,
  // which disarms it; a dropped one asks the kernel to stop reporting, so
  // that a disarmed watch costs one wake-up at most.
  bool takeArmed(Token token, Watch& watch, std::uint32_t events) {
    const std::uint8_t hangUp = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? kLookAgain : 0;
    auto now = watch.flags.load(std::memory_order_acquire);
    while (now & kArmed) {
      if (watch.flags.compare_exchange_weak(now, (now & ~kArmed) | hangUp, std::memory_order_acq_rel)) return true;
    }
    std::lock_guard lock(watch.state);
    // A rearm may have come meanwhile.
    now = watch.flags.load(std::memory_order_acquire);
    for (;;) {
      if (now & kArmed) {
        if (watch.flags.compare_exchange_weak(now, (now & ~kArmed) | hangUp, std::memory_order_acq_rel)) return true;
      } else if (watch.flags.compare_exchange_weak(now, (now & ~kReporting) | kLookAgain, std::memory_order_acq_rel)) {
        break;
      }
    }
    if (now & kReporting) modify(token, watch, 0);
    return false;
  }

  std::shared_ptr<Watch> find(Token token) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(token);
    return it == watches_.end() ? nullptr : it->second;
  }

  int control(int operation, Token token, const Watch& watch, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | (watch.arrivals ? EPOLLET : EPOLLONESHOT);
    ev.data.u64 = token;
    return epoll_ctl(epoll_, operation, watch.fd, &ev);
  }

  int makeTimerFd(clockid_t id, Token token) {
    int fd = timerfd_create(id, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) failSystemCall(3, "timerfd_create");
    clocks_[token - 1].id = id;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) failSystemCall(4, "epoll_ctl add timerfd");
    return fd;
  }

  ClockTimers& clockOf(time::ClockKind kind) {
    if (kind == time::ClockKind::uptime) return clocks_[0];
    if (kind == time::ClockKind::continuous) return clocks_[1];
    system::fatalError(kReactorTag, 5, "The reactor serves only the continuous and uptime clocks");
  }

  // Points the clock's timerfd at its earliest deadline, or disarms it.
  void program(ClockTimers& clock) {
    itimerspec deadline{};
    if (!clock.queue.empty()) {
      // An all-zero value would disarm; a deadline at or before the origin
      // of the clock has passed anyway.
      std::int64_t at = std::max<std::int64_t>(clock.queue.begin()->first, 1);
      deadline.it_value.tv_sec = at / 1'000'000'000;
      deadline.it_value.tv_nsec = at % 1'000'000'000;
    }
    if (timerfd_settime(clock.fd, TFD_TIMER_ABSTIME, &deadline, nullptr) != 0) failSystemCall(6, "timerfd_settime");
  }

  // Called under mutex_, under which running_ is set; finishRunning()
  // wakes the waiters it sees counted. Seeing the callback ended (acquire)
  // orders what it did before whatever the caller frees next.
  void waitUntilNotRunning(std::unique_lock<std::mutex>& lock, Token token) {
    if (tlOnReactor || running_.load(std::memory_order_acquire) != token) return;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    idle_.wait(lock, [&] { return running_.load(std::memory_order_seq_cst) != token; });
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  void loop() {
    tlOnReactor = true;
    detail::ExecutorScope runtimeThread(nullptr);  // no blocking waits here either
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        failSystemCall(7, "epoll_wait");
      }
      std::optional<detail::DirectResume> resumed;
      {
        // Callbacks keep running one at a time, whichever thread woke.
        std::lock_guard dispatching(dispatch_);
        for (int i = 0; i < n; ++i) {
          Token token = events[i].data.u64;
          if (token == kUptimeTimerFd || token == kContinuousTimerFd) {
            fireExpired(clocks_[token - 1]);
          } else {
            dispatchWatch(token, events[i].events, resumed);
          }
        }
      }
      if (resumed) runResumed(std::move(*resumed));
    }
  }

  // A task resumed by a callback runs here, saving a pool thread's wake-up,
  // only while another reactor thread stays free to serve the descriptors
  // and timers: a task may run long or block, and must not stall them.
  void runResumed(detail::DirectResume resumed) {
    int none = 0;
    if (!runningTasks_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return resumed.post();
    tlOnReactor = false;
    resumed.run();
    tlOnReactor = true;
    runningTasks_.store(0, std::memory_order_release);
  }

  void dispatchWatch(Token token, std::uint32_t events, std::optional<detail::DirectResume>& resumed) {
    // Alive while running_ names it: an unwatch meanwhile lets go of it
    // only once the callback has ended.
    Watch* watch;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(token);
      if (it == watches_.end()) return;
      watch = it->second.get();
      running_.store(token, std::memory_order_relaxed);
    }
    if (!watch->arrivals || takeArmed(token, *watch, events)) {
      detail::DirectResumeScope keepOne(resumed);
      watch->callback(events);
    }
    // Let go first: after an unwatch has seen the callback end, the watched
    // descriptor's duplicate is closed.
    retired_.reset();
    finishRunning();
  }

  void fireExpired(ClockTimers& clock) {
    std::uint64_t expirations;
    [[maybe_unused]] auto ignored = read(clock.fd, &expirations, sizeof expirations);
    timespec ts{};
    clock_gettime(clock.id, &ts);
    const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    for (;;) {
      std::function<void()> fire;
      {
        std::lock_guard lock(mutex_);
        if (clock.queue.empty() || clock.queue.begin()->first > now) {
          program(clock);
          return;
        }
        Token token = clock.queue.begin()->second;
        clock.queue.erase(clock.queue.begin());
        auto it = timers_.find(token);
        fire = std::move(it->second.fire);
        timers_.erase(it);
        running_.store(token, std::memory_order_relaxed);
      }
      fire();
      finishRunning();
    }
  }

  // Wakes an unwatch or cancelTimer that waits for the callback to end;
  // with none waiting (the rule), only clears running_.
  void finishRunning() {
    running_.store(0, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard lock(mutex_); }
    idle_.notify_all();
  }

  // Two threads wait in epoll_wait: while one runs a resumed task (see
  // runResumed), the other serves. Each event wakes only one of them.
  static constexpr int kThreads = 2;

  int epoll_ = -1;
  // Held while callbacks run; never taken under mutex_.
  std::mutex dispatch_;
  // Reactor threads running a resumed task: at most kThreads - 1.
  std::atomic<int> runningTasks_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  Token nextToken_ = kFirstToken;
  // The watch or timer whose callback runs; set under mutex_.
  std::atomic<Token> running_{0};
  // Threads in waitUntilNotRunning().
  std::atomic<int> waiters_{0};
  // A watch that its running callback unwatched, let go after the callback;
  // touched only under dispatch_.
  std::shared_ptr<Watch> retired_;
  std::unordered_map<Token, std::shared_ptr<Watch>> watches_;
  std::unordered_map<Token, TimerEntry> timers_;
  ClockTimers clocks_[2];
};

Reactor::Reactor() : impl_(new Impl) {}

Reactor& Reactor::shared() {
  // Leaked on purpose: the reactor thread outlives static destruction.
  static Reactor* reactor = new Reactor;
  return *reactor;
}

Reactor::Token Reactor::watch(int fd, std::uint32_t events, ReadyCallback callback) {
  return impl_->watch(fd, events, std::move(callback), false);
}
Reactor::Token Reactor::watchArrivals(int fd, std::uint32_t events, ReadyCallback callback) {
  return impl_->watch(fd, events, std::move(callback), true);
}
void Reactor::rearm(Token token) { impl_->rearm(token, false); }
void Reactor::rearmDrained(Token token) { impl_->rearm(token, true); }
void Reactor::disarm(Token token) { impl_->disarm(token); }
void Reactor::unwatch(Token token) { impl_->unwatch(token); }
Reactor::Token Reactor::addTimer(time::ClockKind clock, time::Instant deadline, std::function<void()> fire) {
  return impl_->addTimer(clock, deadline, std::move(fire));
}
bool Reactor::cancelTimer(Token token) { return impl_->cancelTimer(token); }
bool Reactor::isReactorThread() const { return tlOnReactor; }

}  // namespace quarn::runtime
