#include "foundation/task_helpers.h"

#include <map>
#include <mutex>
#include <signal.h>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/dispatch/signal_source.h"

namespace quarn::foundation {

void cancelAtDeadline(const runtime::AnyTask& target, const time::Clock& clock, time::Instant deadline,
                      std::optional<time::Duration> tolerance) {
  auto sleeper = runtime::spawnDetached([target, &clock, deadline, tolerance]() -> runtime::Async<void> {
    try {
      co_await runtime::sleepUntil(clock, deadline, tolerance);
    } catch (const runtime::CancellationError&) {
      co_return;  // the target ended first
    }
    target.cancel();
  });
  target.whenEnded([sleeper] { sleeper.cancel(); });
}

namespace detail {

namespace {

// Watches of one signal may overlap in any order: the first saves the
// disposition and ignores the signal, the last puts the saved one back.
struct WatchCount {
  int count = 0;
  struct sigaction saved {};
};
std::mutex watchMutex;
std::map<int, WatchCount> watches;

void beginWatching(int signal) {
  std::lock_guard lock(watchMutex);
  auto& watch = watches[signal];
  if (watch.count++ == 0) watch.saved = dispatch::ignoreSignal(signal);
}

void endWatching(int signal) {
  std::lock_guard lock(watchMutex);
  auto found = watches.find(signal);
  if (found == watches.end()) return;
  if (--found->second.count == 0) {
    dispatch::setSignalDisposition(signal, found->second.saved);
    watches.erase(found);
  }
}

}  // namespace

struct SignalWatch::Target {
  std::mutex mutex;
  std::optional<runtime::AnyTask> task;
  bool cancelRequested = false;

  void cancel() {
    std::lock_guard lock(mutex);
    if (task) task->cancel();
    else cancelRequested = true;
  }
};

SignalWatch::SignalWatch(const std::vector<int>& signals, dispatch::Queue queue)
    : signals_(signals), target_(std::make_shared<Target>()) {
  // Refused before anything changes, so no watch is left half made.
  for (int signal : signals_) {
    if (signal <= 0 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP) {
      throw std::invalid_argument(fmt::format("{} is not a signal that can be watched", signal));
    }
  }
  for (int signal : signals_) beginWatching(signal);
  // The sources are active before the task exists: an arrival from now on is
  // remembered and cancels the task as soon as it is attached.
  for (int signal : signals_) {
    auto source = dispatch::SignalSource::make(signal, queue);
    source->setEventHandler([target = target_] { target->cancel(); });
    source->activate();
    sources_.push_back(std::move(source));
  }
}

void SignalWatch::attach(const runtime::AnyTask& task) {
  std::lock_guard lock(target_->mutex);
  target_->task = task;
  if (target_->cancelRequested) task.cancel();
}

SignalWatch::~SignalWatch() {
  for (auto& source : sources_) source->cancel();
  for (int signal : signals_) endWatching(signal);
}

}  // namespace detail

}  // namespace quarn::foundation
