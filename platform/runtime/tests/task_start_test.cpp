// How each way of starting a task treats task-locals, priority, cancellation
// of its creator, and the thread its first slice runs on.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

namespace {

const TaskLocal<std::string> requestName{"unbound"};

struct Seen {
  std::string local;
  Priority priority;
  bool cancelled;
};

// The values are read when the body runs, so they describe the task that runs it rather than the
// code that called observe().
Async<Seen> observe() { co_return Seen{requestName.get(), currentPriority(), isCancelled()}; }

enum class Start { unstructured, detached, immediate, groupChild };

// Starts observe() the given way from a task that has "outer" bound, runs at
// high priority, and is cancelled right after the start.
Async<Seen> startFromBoundTask(Start kind) {
  // The binding lasts until this body ends, and each branch awaits its child inside it.
  co_return co_await requestName.withValue("outer", [kind]() -> Async<Seen> {
    switch (kind) {
      case Start::unstructured: {
        auto handle = spawn(observe());
        // Cancelling the creator must neither reach the unstructured task nor keep the creator
        // from collecting its result.
        currentTaskHandle().cancel();
        co_return co_await handle;
      }
      case Start::detached: {
        auto handle = spawnDetached(observe());
        currentTaskHandle().cancel();
        co_return co_await handle;
      }
      case Start::immediate: {
        auto handle = spawnImmediate(observe());
        currentTaskHandle().cancel();
        co_return co_await handle;
      }
      case Start::groupChild: {
        // Here the cancellation comes before the group exists, so the child is added under a
        // parent already cancelled and is certain to see it, without racing the start.
        currentTaskHandle().cancel();
        co_return co_await withTaskGroup<Seen>([](TaskGroup<Seen>& group) -> Async<Seen> {
          group.addTask(observe());
          // One child was added, so the first next() has a result to hand over and the dereference
          // is valid.
          co_return *co_await group.next();
        });
      }
    }
    throw std::logic_error("unknown start kind");
  });
}

}  // namespace

TEST(TaskStart, InheritsTaskLocalsPriorityAndCancellationByKind) {
  struct Case {
    Start kind;
    const char* name;
    std::string local;
    Priority priority;
    bool cancelledWithCreator;
  };
  // The creator runs with "outer" and high priority. Only the detached start falls back to
  // "unbound" and medium, and only the group child shares the creator's cancellation.
  const Case cases[] = {
      {Start::unstructured, "spawn", "outer", Priority::high, false},
      {Start::detached, "spawnDetached", "unbound", Priority::medium, false},
      {Start::immediate, "spawnImmediate", "outer", Priority::high, false},
      {Start::groupChild, "group child", "outer", Priority::high, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = blockingWait(startFromBoundTask(c.kind), TaskOptions{Priority::high, nullptr});
    EXPECT_EQ(seen.local, c.local);
    EXPECT_EQ(seen.priority, c.priority);
    EXPECT_EQ(seen.cancelled, c.cancelledWithCreator);
  }
}

TEST(TaskStart, GivenPriorityWinsOverInheritance) {
  auto seen = blockingWait([]() -> Async<Seen> {
    // The creator runs at high priority, so seeing background shows that the option replaced the
    // inherited value.
    co_return co_await spawn(observe(), TaskOptions{Priority::background, nullptr});
  }, TaskOptions{Priority::high, nullptr});
  EXPECT_EQ(seen.priority, Priority::background);
}

TEST(TaskStart, ThreadBindingsOutsideTasksAreInheritedByBlockingWait) {
  // No task is running here: the binding belongs to the thread, blockingWait passes it on to the
  // task it runs, and it is gone again once withValueSync returns.
  auto seen = requestName.withValueSync("thread", [] { return blockingWait(observe()); });
  EXPECT_EQ(seen.local, "thread");
  EXPECT_EQ(requestName.get(), "unbound");
}

TEST(TaskStart, ImmediateRunsItsFirstSliceOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id firstSlice;
  std::thread::id afterHop;
  auto serial = makeSerialExecutor("elsewhere");
  auto handle = spawnImmediate([&]() -> Async<void> {
    firstSlice = std::this_thread::get_id();
    // The hop ends the first slice, which lets spawnImmediate return while the rest runs on the
    // serial executor. `afterHop` is therefore read only after blockUntilEnded, since the other
    // thread writes it.
    co_await hopTo(serial);
    afterHop = std::this_thread::get_id();
  });
  // The first slice already ran when spawnImmediate returned.
  EXPECT_EQ(firstSlice, caller);
  handle.blockUntilEnded();
  EXPECT_NE(afterHop, caller);
}

TEST(TaskStart, WithValueRestoresTheOuterBindingAfterTheBodyAndOnError) {
  blockingWait([]() -> Async<void> {
    co_await requestName.withValue("a", []() -> Async<void> {
      EXPECT_EQ(requestName.get(), "a");
      co_await requestName.withValue("b", []() -> Async<void> {
        EXPECT_EQ(requestName.get(), "b");
        co_return;
      });
      EXPECT_EQ(requestName.get(), "a");
      // The body's error must pass through withValue unchanged and still take "c" off, leaving "a"
      // as the current binding.
      EXPECT_THROW(co_await requestName.withValue("c", []() -> Async<void> { throw std::runtime_error("body"); }),
                   std::runtime_error);
      EXPECT_EQ(requestName.get(), "a");
    });
    // With the outermost body ended no binding is left; this also relies on the calling thread
    // having none, since blockingWait would inherit it.
    EXPECT_FALSE(requestName.isBound());
  });
}
