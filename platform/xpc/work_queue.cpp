/*
 * Work posted to a serial queue waits in that queue, and at most one drain at a time is posted to
 * the target to run it in order. Without a target, that is the shared pool, whose detached threads
 * take work from one list. scheduleLocked() is the gate: async(), resume() and the end of a drain
 * pass through it with the queue's mutex held.
 */
#include "platform/xpc/work_queue.h"

#include <condition_variable>
#include <thread>
#include <vector>

namespace quarn::xpc {
namespace {

class GrowingPool final : public Queue {
public:
  void async(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    if (idle_ == 0 && threads_ < maxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

private:
  static constexpr unsigned maxThreads = 128;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !work_.empty(); });
      --idle_;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      // Destroys the closure while unlocked: a captured object whose destructor posts to this pool
      // would otherwise deadlock on the mutex.
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

thread_local const SerialQueue* currentSerialQueue = nullptr;

}  // namespace

QueuePtr globalQueue() {
  // Never destroyed: detached workers may still be running at exit.
  static auto* pool = new std::shared_ptr<Queue>(std::make_shared<GrowingPool>());
  return *pool;
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, QueuePtr target) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), target ? std::move(target) : globalQueue()));
}

void SerialQueue::async(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  scheduleLocked();
}

void SerialQueue::suspend() {
  std::lock_guard lock(mutex_);
  ++suspendCount_;
}

void SerialQueue::resume() {
  std::lock_guard lock(mutex_);
  if (suspendCount_ > 0) --suspendCount_;
  scheduleLocked();
}

bool SerialQueue::isCurrent() const { return currentSerialQueue == this; }

void SerialQueue::scheduleLocked() {
  if (scheduled_ || suspendCount_ > 0 || work_.empty()) return;
  scheduled_ = true;
  // The closure owns the queue, so a scheduled queue outlives its last outside owner. The mutex is
  // held here, which relies on the target not running work inline, since drain() locks it too.
  target_->async([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::drain() {
  const SerialQueue* outer = currentSerialQueue;
  currentSerialQueue = this;
  // A bounded batch, then the queue goes back behind the target's other work.
  for (int batch = 0; batch < 64; ++batch) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (suspendCount_ > 0 || work_.empty()) break;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
  currentSerialQueue = outer;
  std::lock_guard lock(mutex_);
  // With 100 items queued, the first drain runs 64 and a second one, posted below, runs the other
  // 36. While suspended nothing is posted; resume() does it later.
  scheduled_ = false;
  scheduleLocked();
}

}  // namespace quarn::xpc
