#pragma once
// SendableAsyncIterator<Element>: an asynchronous iterator shared by several
// tasks. Calls are served one at a time in arrival order; once the wrapped
// iterator has reported its end it is never asked again. A failure of the
// wrapped iterator reaches the caller of that one call, and the next call asks
// the wrapped iterator again. Copies share the wrapped iterator.
//
// The wrapped iterator is anything with `runtime::Async<std::optional<Element>> next()`.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/async_protected.h"

namespace quarn::foundation {

template <class Element>
class SendableAsyncIterator {
public:
  template <class Iterator>
  explicit SendableAsyncIterator(Iterator iterator)
      : produce_(makeProducer(std::make_shared<AsyncProtected<Box<Iterator>>>(Box<Iterator>{std::move(iterator), false}))) {}

  // Calls the wrapped iterator on `executor` (the caller's own, typically).
  runtime::Async<std::optional<Element>> next(runtime::ExecutorRef executor) { return produce_(std::move(executor)); }
  runtime::Async<std::optional<Element>> next() { return produce_(nullptr); }

private:
  template <class Iterator>
  struct Box {
    Iterator iterator;
    bool finished;
  };

  template <class Iterator>
  static std::function<runtime::Async<std::optional<Element>>(runtime::ExecutorRef)> makeProducer(
      std::shared_ptr<AsyncProtected<Box<Iterator>>> state) {
    return [state](runtime::ExecutorRef executor) -> runtime::Async<std::optional<Element>> {
      return produce(state, std::move(executor));
    };
  }

  template <class Iterator>
  static runtime::Async<std::optional<Element>> produce(std::shared_ptr<AsyncProtected<Box<Iterator>>> state,
                                                        runtime::ExecutorRef executor) {
    auto step = [](Box<Iterator>& box) -> runtime::Async<std::optional<Element>> {
      if (box.finished) co_return std::nullopt;
      std::optional<Element> element = co_await box.iterator.next();
      if (!element) box.finished = true;
      co_return element;
    };
    runtime::Async<std::optional<Element>> locked = state->withLock(std::move(executor), step);
    co_return co_await std::move(locked);
  }

  std::function<runtime::Async<std::optional<Element>>(runtime::ExecutorRef)> produce_;
};

}  // namespace quarn::foundation
