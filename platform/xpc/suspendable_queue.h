#pragma once
// A connection's delivery queue: serial, on a dispatch queue as its target,
// and suspendable (the dispatch stand-in's queues are not), so that
// suspend()/resume() of a connection hold its events without losing order.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"

namespace quarn::xpc::detail {

class SuspendableQueue final : public std::enable_shared_from_this<SuspendableQueue> {
public:
  static std::shared_ptr<SuspendableQueue> create(std::string label, dispatch::Queue target);

  // Runs `work` later, in order, one item at a time; never inline.
  void async(std::function<void()> work);
  // Runs `work` at once on the calling thread and returns true when nothing
  // is queued, running or suspended (it then holds the queue as its running
  // item); returns false, having run nothing, otherwise.
  template <class F>
  bool runHereIfIdle(F&& work) {
    if (!enterHere()) return false;
    work();
    leaveHere();
    return true;
  }
  // Work stops starting while the count is above zero.
  void suspend();
  void resume();
  const std::string& label() const { return label_; }

private:
  SuspendableQueue(std::string label, dispatch::Queue target) : label_(std::move(label)), target_(std::move(target)) {}
  bool enterHere();
  void leaveHere();
  void scheduleLocked();
  void drain();

  const std::string label_;
  const dispatch::Queue target_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool scheduled_ = false;
  unsigned suspendCount_ = 0;
};

}  // namespace quarn::xpc::detail
