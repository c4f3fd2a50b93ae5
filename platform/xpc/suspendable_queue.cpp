/*
 * Hands queued work to the target queue through one drain at a time, which keeps it serial.
 * scheduled_ covers both a pending or running drain and an inline run between enterHere() and
 * leaveHere(). New work, resume(), leaveHere() and a finished batch all call scheduleLocked(),
 * which starts a drain if one is due.
 */
#include "platform/xpc/suspendable_queue.h"

namespace quarn::xpc::detail {

std::shared_ptr<SuspendableQueue> SuspendableQueue::create(std::string label, dispatch::Queue target) {
  return std::shared_ptr<SuspendableQueue>(new SuspendableQueue(std::move(label), std::move(target)));
}

void SuspendableQueue::async(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  scheduleLocked();
}

bool SuspendableQueue::enterHere() {
  std::lock_guard lock(mutex_);
  if (scheduled_ || suspendCount_ > 0 || !work_.empty()) return false;
  scheduled_ = true;  // what arrives meanwhile waits for this item
  return true;
}

void SuspendableQueue::leaveHere() {
  std::lock_guard lock(mutex_);
  scheduled_ = false;
  scheduleLocked();
}

void SuspendableQueue::suspend() {
  std::lock_guard lock(mutex_);
  ++suspendCount_;
}

void SuspendableQueue::resume() {
  std::lock_guard lock(mutex_);
  if (suspendCount_ > 0) --suspendCount_;
  scheduleLocked();
}

void SuspendableQueue::scheduleLocked() {
  if (scheduled_ || suspendCount_ > 0 || work_.empty()) return;
  scheduled_ = true;
  target_.async([self = shared_from_this()] { self->drain(); });
}

void SuspendableQueue::drain() {
  // A bounded batch, then the queue goes back behind the target's other work.
  for (int batch = 0; batch < 64; ++batch) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      // Checked before each item, so one that calls suspend() stops the next in the same batch.
      if (suspendCount_ > 0 || work_.empty()) break;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Runs unlocked, so the item may call async() or suspend() on this queue.
    work();
  }
  std::lock_guard lock(mutex_);
  scheduled_ = false;
  scheduleLocked();
}

}  // namespace quarn::xpc::detail
