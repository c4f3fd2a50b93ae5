#include "foundation/async_task_queue.h"

#include <string>

#include "foundation/foundation_logger.h"
#include "foundation/sendable_async_iterator.h"
#include "platform/runtime/hop.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task_group.h"

namespace quarn::foundation {

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate) : AsyncTaskQueue(mode, activate, Stream::make()) {}

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate, std::pair<Stream, Stream::Producer> ends)
    : mode_(mode), stream_(std::move(ends.first)), producer_(std::move(ends.second)) {
  if (activate) this->activate();
}

AsyncTaskQueue::~AsyncTaskQueue() { producer_.finish(); }

void AsyncTaskQueue::activate() {
  active_.withLock([](bool& active) {
    if (active) system::fatalError("QNFoundation/AsyncTaskQueue", 43, "AsyncTaskQueue already active");
    active = true;
  });
  runtime::spawn(consume(std::move(*stream_)));
  stream_.reset();
}

void AsyncTaskQueue::async(bool barrier, Operation operation, runtime::ExecutorRef executor) {
  producer_.yield(Item{barrier || mode_ == Mode::serial, std::move(operation), std::move(executor)});
}

runtime::Async<void> AsyncTaskQueue::wait() {
  auto [future, promise] = AsyncFuture<void, Never>::makeFuture();
  async(true, [promise = promise]() -> runtime::Async<void> {
    promise.resolve();
    co_return;
  });
  return future->value();
}

// An operation that throws ends there: its error is logged, and neither the
// consumer (barriers run in it) nor the group of its siblings ever sees it.
runtime::Async<void> AsyncTaskQueue::run(Item item) {
  std::optional<std::string> failure;
  try {
    if (!item.executor) {
      co_await item.operation();
    } else {
      runtime::Async<void> operation = item.operation();
      runtime::Async<void> there = runtime::runOn(item.executor, std::move(operation));
      co_await std::move(there);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an error that is no exception";
  }
  if (failure) foundationLogger().error("A task queue operation failed: %s", *failure);
}

runtime::Async<void> AsyncTaskQueue::consume(Stream stream) {
  SendableAsyncIterator<Item> items(std::move(stream));
  std::optional<Item> item = co_await items.next();
  while (item) {
    if (item->barrier) {
      // Runs in the consumer itself: nothing is read, so nothing later starts.
      co_await run(std::move(*item));
      item = co_await items.next();
      continue;
    }
    // Ordinary items run as children of one group until a barrier (or the
    // end) arrives; the group waits for all of them before that barrier.
    std::optional<Item> stopper;
    auto group = [&](runtime::DiscardingTaskGroup& children) -> runtime::Async<void> {
      std::optional<Item> next = std::move(item);
      while (next && !next->barrier) {
        runtime::TaskOptions options;
        options.executor = next->executor;
        children.addTask(run(Item{false, std::move(next->operation), nullptr}), options);
        next = co_await items.next();
      }
      stopper = std::move(next);
    };
    co_await runtime::withDiscardingTaskGroup(group);
    item = std::move(stopper);
  }
}

}  // namespace quarn::foundation
