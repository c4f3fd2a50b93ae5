#pragma once
// Readiness sources for file descriptors, served by the runtime's epoll
// reactor. The event handler runs on the source's queue whenever the
// descriptor is readable (or writable), one invocation at a time: the next
// event is not delivered before the handler has returned, so a handler reads
// what it can (non-blocking) and returns. Hang-up and errors count as ready,
// so a reader sees end of file by reading.
//
// cancel() stops delivery; the cancel handler then runs once on the queue,
// after any event handler that was already running has returned. Only then
// may the descriptor be closed. The source does not own the descriptor.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/runtime/reactor.h"

namespace quarn::dispatch {

class FdSource : public std::enable_shared_from_this<FdSource> {
public:
  enum class Kind { read, write };

  static std::shared_ptr<FdSource> make(int fd, Kind kind, Queue queue);
  ~FdSource();

  // Set before activate().
  void setEventHandler(Work handler);
  void setCancelHandler(Work handler);
  void activate();
  void cancel();
  bool isCancelled() const;
  int fd() const { return fd_; }

  FdSource(int fd, Kind kind, Queue queue);

private:
  void onReady();
  void deliver();

  const int fd_;
  const Kind kind_;
  const Queue queue_;
  mutable std::mutex mutex_;
  Work eventHandler_;
  Work cancelHandler_;
  runtime::Reactor::Token token_ = 0;
  bool active_ = false;
  bool cancelled_ = false;
  bool delivering_ = false;  // an event handler is queued or running
};

}  // namespace quarn::dispatch
