/*
 * One mutex guards outcome and callback, so whichever of resolve and onResolved comes second runs
 * the callback.
 */
#include "fsmodule/channel/reply_future.h"

namespace quarn::channel {

void ReplyState::resolve(ReplyResult result) {
  std::function<void(ReplyResult)> callback;
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    if (callback_) {
      callback = std::move(callback_);
      // Copied, not moved, because the callback below still needs the outcome.
      result_ = result;
    } else {
      result_ = std::move(result);
    }
    resolved_.notify_all();
  }
  // Runs after the lock is released, so the callback can call back into this object without
  // deadlock.
  if (callback) callback(std::move(result));
}

ReplyResult ReplyState::wait() {
  std::unique_lock lock(mutex_);
  resolved_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void ReplyState::onResolved(std::function<void(ReplyResult)> callback) {
  std::unique_lock lock(mutex_);
  if (!result_) {
    callback_ = std::move(callback);
    return;
  }
  auto result = *result_;
  lock.unlock();
  callback(std::move(result));
}

bool ReplyState::isResolved() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

}  // namespace quarn::channel
