#include "platform/runloop/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quarn::runloop {
namespace {

std::mutex mainMutex;
std::weak_ptr<RunLoop> mainLoop;

Instant now() { return quarn::time::uptimeClock().now(); }

}  // namespace

// The thread's loop; its destruction at thread exit ends the loop.
struct RunLoop::ThreadSlot {
  std::shared_ptr<RunLoop> loop;
  ~ThreadSlot() {
    if (loop) loop->end();
  }
};

thread_local RunLoop::ThreadSlot RunLoop::threadSlot_;

RunLoop::RunLoop() : owner_(std::this_thread::get_id()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "run loop: eventfd");
}

RunLoop::~RunLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

RunLoop& RunLoop::current() { return *currentShared(); }

std::shared_ptr<RunLoop> RunLoop::currentShared() {
  if (!threadSlot_.loop) threadSlot_.loop = std::shared_ptr<RunLoop>(new RunLoop());
  return threadSlot_.loop;
}

std::shared_ptr<RunLoop> RunLoop::main() {
  std::lock_guard lock(mainMutex);
  return mainLoop.lock();
}

void RunLoop::makeCurrentMain() {
  std::lock_guard lock(mainMutex);
  mainLoop = shared_from_this();
}

void RunLoop::clearMainForTesting() {
  std::lock_guard lock(mainMutex);
  mainLoop.reset();
}

void RunLoop::wake() {
  std::uint64_t one = 1;
  // A full counter already means a pending wake-up; nothing else can fail here.
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void RunLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      posted_.push_back(std::move(task));
      task = nullptr;
    }
  }
  // An ended loop never runs it: `task`, if still held, is released here, outside the lock.
  if (!task) wake();
}

RunLoop::TimerId RunLoop::schedule(Duration delay, Duration repeat, bool runAtEnd, Task task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimer_++;
    if (!ended_) {
      auto work = std::make_shared<TimerWork>();
      work->task = std::move(task);
      timers_.emplace(id, Timer{now() + delay, repeat, runAtEnd, std::move(work)});
      task = nullptr;
    }
  }
  if (!task) {
    if (!isCurrent()) wake();
  } else if (runAtEnd) {
    task();  // the loop has ended: now is its end
  }
  return id;
}

RunLoop::TimerId RunLoop::addTimer(Duration delay, Duration repeat, Task task) {
  return schedule(delay, repeat, false, std::move(task));
}

RunLoop::TimerId RunLoop::afterOrAtEnd(Duration delay, Task task) {
  return schedule(delay, Duration::zero(), true, std::move(task));
}

bool RunLoop::hasEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void RunLoop::end() {
  std::deque<Task> posted;
  std::map<TimerId, Timer> timers;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    posted.swap(posted_);
    timers.swap(timers_);
  }
  auto sources = std::move(sources_);
  sources_.clear();
  std::vector<Timer*> atEnd;
  for (auto& [id, timer] : timers)
    if (timer.runAtEnd) atEnd.push_back(&timer);
  std::stable_sort(atEnd.begin(), atEnd.end(), [](Timer* a, Timer* b) { return a->due < b->due; });
  for (Timer* timer : atEnd) timer->work->task();
  // The dropped work is released here, outside the lock: what it held may post or cancel.
}

void RunLoop::cancelTimer(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

RunLoop::SourceId RunLoop::watch(int fd, short events, std::function<void(short)> handler) {
  SourceId id = nextSource_++;
  sources_.emplace(id, Source{fd, events, std::make_shared<std::function<void(short)>>(std::move(handler))});
  return id;
}

void RunLoop::updateWatch(SourceId id, short events) {
  if (auto it = sources_.find(id); it != sources_.end()) it->second.events = events;
}

void RunLoop::unwatch(SourceId id) { sources_.erase(id); }

void RunLoop::stop() {
  {
    std::lock_guard lock(stopMutex_);
    if (!stopFlags_.empty()) stopFlags_.back()->store(true);
  }
  wake();
}

// Work is taken one item at a time, so that a nested run started by one item
// serves the items queued behind it (a hop to the main thread must not wait
// for the nested wait that is waiting for it).
bool RunLoop::runPosted() {
  std::size_t pending;
  {
    std::lock_guard lock(mutex_);
    pending = posted_.size();
  }
  bool ran = false;
  for (; pending > 0; --pending) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ran = true;
  }
  return ran;
}

// Due timers fire earliest first, one at a time for the same reason.
bool RunLoop::runDueTimers() {
  const Instant at = now();
  bool ran = false;
  for (;;) {
    std::shared_ptr<TimerWork> work;
    {
      std::lock_guard lock(mutex_);
      auto earliest = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due <= at && (earliest == timers_.end() || it->second.due < earliest->second.due))
          earliest = it;
      if (earliest == timers_.end()) return ran;
      work = earliest->second.work;
      if (earliest->second.repeat > Duration::zero())
        earliest->second.due = at + earliest->second.repeat;  // next period, after this turn
      else
        timers_.erase(earliest);
    }
    work->task();
    ran = true;
  }
}

void RunLoop::turn(Instant deadline) {
  // Both kinds of work run in every turn; either means the caller re-checks.
  const bool ranPosted = runPosted();
  const bool ranTimers = runDueTimers();
  if (ranPosted || ranTimers) return;

  Instant wakeAt = deadline;
  {
    std::lock_guard lock(mutex_);
    if (!posted_.empty()) return;
    for (auto& [id, timer] : timers_)
      if (timer.due < wakeAt) wakeAt = timer.due;
  }
  std::vector<pollfd> fds;
  std::vector<std::pair<SourceId, std::shared_ptr<std::function<void(short)>>>> handlers;
  fds.push_back(pollfd{wakeFd_, POLLIN, 0});
  for (auto& [id, source] : sources_) {
    if (source.events == 0) continue;
    fds.push_back(pollfd{source.fd, source.events, 0});
    handlers.emplace_back(id, source.handler);
  }
  int timeoutMs = -1;
  if (!wakeAt.isDistantFuture()) {
    auto wait = now().durationUntil(wakeAt);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    timeoutMs = ms < 0 ? 0 : (ms > 60'000 ? 60'000 : static_cast<int>(ms));
  }
  int ready = ::poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return;
    throw std::system_error(errno, std::generic_category(), "run loop: poll");
  }
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    auto& [id, handler] = handlers[i - 1];
    // The source may have been removed by an earlier handler of this turn.
    if (sources_.count(id) == 0) continue;
    (*handler)(fds[i].revents);
  }
}

RunLoop::RunResult RunLoop::runUntil(const std::function<bool()>& done, Instant deadline) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(stopMutex_);
    stopFlags_.push_back(flag);
  }
  struct Pop {
    RunLoop* loop;
    ~Pop() {
      std::lock_guard lock(loop->stopMutex_);
      loop->stopFlags_.pop_back();
    }
  } pop{this};
  for (;;) {
    if (done()) return RunResult::finished;
    if (flag->load()) return RunResult::stopped;
    if (now() >= deadline) return RunResult::timedOut;
    turn(deadline);
  }
}

void RunLoop::runPending() { turn(now()); }

RunLoop::RunResult RunLoop::runFor(Duration duration) {
  return runUntil([] { return false; }, now() + duration);
}

}  // namespace quarn::runloop
