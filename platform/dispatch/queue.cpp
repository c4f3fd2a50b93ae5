/*
 * Hands work to the runtime's executors; a queue's only state is a reference to its executor.
 * async enqueues directly, sync wraps the work and blocks the caller until it has run, and the
 * after overloads have a timer enqueue it at the deadline.
 */
#include "platform/dispatch/queue.h"

#include <condition_variable>
#include <mutex>

#include "platform/system/fatal.h"

namespace quarn::dispatch {

Queue Queue::main() { return Queue(runtime::mainExecutor()); }
Queue Queue::global() { return Queue(runtime::globalExecutor()); }
Queue Queue::serial(std::string label, const Queue& target) {
  return Queue(runtime::makeSerialExecutor(std::move(label), target.executor_));
}

void Queue::async(Work work) const { executor_->enqueue(std::move(work)); }

void Queue::sync(Work work) const {
  // On a serial queue the wait below would never end, since the new item cannot start before the
  // caller's own item returns.
  if (isCurrent()) system::fatalError("QNDispatch/Queue", 1, "sync on the queue that runs the caller: " + label());
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
  // The item may refer to the caller's locals because the caller stays blocked until done is set.
  // Notifying with the lock held keeps finished alive until notify_all is over.
  executor_->enqueue([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

runtime::Timer Queue::after(time::Duration delay, Work work) const {
  return after(time::uptimeClock(), time::uptimeClock().now() + delay, std::move(work));
}

runtime::Timer Queue::after(const time::Clock& clock, time::Instant deadline, Work work,
                            std::optional<time::Duration> tolerance) const {
  return runtime::Timer::schedule(clock, deadline, tolerance,
                                  [executor = executor_, work = std::move(work)]() mutable {
                                    executor->enqueue(std::move(work));
                                  });
}

bool Queue::isCurrent() const { return runtime::currentExecutor() == executor_.get(); }

}  // namespace quarn::dispatch
