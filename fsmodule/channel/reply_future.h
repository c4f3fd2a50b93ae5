#pragma once
// The one-shot hand-over of a reply from the transport's delivery thread to
// the task that sent the request. Resolving only stores the outcome and
// wakes or calls the waiter; it never runs the waiter's work inline beyond
// the given callback.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include "fsmodule/channel/discontiguous_data.h"

namespace quarn::channel {

using ReplyResult = tl::expected<DiscontiguousData, std::exception_ptr>;

class ReplyState {
public:
  // Stores the outcome once; a second resolution is ignored (the table
  // removes an entry before resolving it, so it cannot happen).
  void resolve(ReplyResult result);
  // Blocks the calling thread until resolved.
  ReplyResult wait();
  // Calls `callback` once with the outcome: at once when it is already
  // there, otherwise on the resolving thread.
  void onResolved(std::function<void(ReplyResult)> callback);
  bool isResolved() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable resolved_;
  std::optional<ReplyResult> result_;
  std::function<void(ReplyResult)> callback_;
};

}  // namespace quarn::channel
