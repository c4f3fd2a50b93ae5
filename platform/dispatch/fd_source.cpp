#include "platform/dispatch/fd_source.h"

#include <sys/epoll.h>

#include <utility>

#include "platform/system/fatal.h"

namespace quarn::dispatch {

std::shared_ptr<FdSource> FdSource::make(int fd, Kind kind, Queue queue) {
  return std::make_shared<FdSource>(fd, kind, std::move(queue));
}

FdSource::FdSource(int fd, Kind kind, Queue queue) : fd_(fd), kind_(kind), queue_(std::move(queue)) {}

FdSource::~FdSource() {
  // Handlers hold a reference while they are queued, so an active source only
  // gets here when its owner forgot to cancel it: stop watching at least.
  if (token_ != 0) runtime::Reactor::shared().unwatch(token_);
}

void FdSource::setEventHandler(Work handler) {
  std::lock_guard lock(mutex_);
  eventHandler_ = std::move(handler);
}

void FdSource::setCancelHandler(Work handler) {
  std::lock_guard lock(mutex_);
  cancelHandler_ = std::move(handler);
}

void FdSource::activate() {
  std::lock_guard lock(mutex_);
  if (active_ || cancelled_) return;
  active_ = true;
  const std::uint32_t events = kind_ == Kind::read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  std::weak_ptr<FdSource> weak = weak_from_this();
  token_ = runtime::Reactor::shared().watch(fd_, events, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->onReady();
  });
}

// On the reactor thread: hand the event to the queue. The watch stays
// disarmed until the handler has run.
void FdSource::onReady() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    delivering_ = true;
  }
  queue_.async([self = shared_from_this()] { self->deliver(); });
}

void FdSource::deliver() {
  Work handler;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) handler = eventHandler_;
  }
  if (handler) handler();
  Work cancelHandler;
  {
    std::lock_guard lock(mutex_);
    delivering_ = false;
    if (!cancelled_) {
      runtime::Reactor::shared().rearm(token_);
      return;
    }
    cancelHandler = std::move(cancelHandler_);
    eventHandler_ = nullptr;  // handlers often hold the source: break the cycle
  }
  if (cancelHandler) cancelHandler();
}

void FdSource::cancel() {
  runtime::Reactor::Token token;
  bool runCancelHandlerNow;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    token = std::exchange(token_, 0);
    runCancelHandlerNow = !delivering_;
  }
  if (token != 0) runtime::Reactor::shared().unwatch(token);
  // A delivery that is queued or running calls the cancel handler when done.
  if (runCancelHandlerNow) {
    Work cancelHandler;
    {
      std::lock_guard lock(mutex_);
      // onReady may have started a delivery between the two locks; it saw
      // cancelled_ and did not, so delivering_ is still false here.
      cancelHandler = std::move(cancelHandler_);
      eventHandler_ = nullptr;
    }
    if (cancelHandler) queue_.async(std::move(cancelHandler));
  }
}

bool FdSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace quarn::dispatch
