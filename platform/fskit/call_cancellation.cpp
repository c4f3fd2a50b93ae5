/*
 * Carries the cancellation of one call to the handlers registered for it. The mutex guards both
 * flags and the list, and whichever of cancel() and finish() comes first takes the list, so a
 * queued handler runs at most once.
 */
#include "platform/fskit/call_cancellation.h"

#include <utility>

namespace quarn::fskit {

namespace {
thread_local std::shared_ptr<FSCallCancellation> bound;
}  // namespace

void FSCallCancellation::cancel() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || finished_) return;
    cancelled_ = true;
    handlers = std::exchange(handlers_, {});
  }
  // Runs without the lock, so a handler that calls back into this object does not deadlock.
  for (auto& handler : handlers) handler();
}

void FSCallCancellation::finish() {
  // Declared before the lock and so destroyed after it: whatever the handlers captured is released
  // unlocked.
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  finished_ = true;
  dropped = std::exchange(handlers_, {});
}

bool FSCallCancellation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void FSCallCancellation::onCancel(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (!cancelled_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

std::shared_ptr<FSCallCancellation> FSCallCancellation::current() { return bound; }

void FSCallCancellation::bindCurrent(std::shared_ptr<FSCallCancellation> cancellation) {
  bound = std::move(cancellation);
}

}  // namespace quarn::fskit
