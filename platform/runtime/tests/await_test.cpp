// Awaiting Async values and task handles.
#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/direct_resume.h"
#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

namespace {

Async<int> one() { co_return 1; }

__attribute__((noinline)) std::uintptr_t stackDepthMarker() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

Async<std::uintptr_t> markStack() { co_return stackDepthMarker(); }

Async<long> recurse(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await recurse(depth - 1);
}

// Awaiting takes the coroutine out of the Async, so only an rvalue is
// awaitable: awaiting a named Async twice cannot compile.
template <class A>
concept AwaitableAs = requires(A&& work) { std::forward<A>(work).operator co_await(); };
static_assert(AwaitableAs<Async<int>>);
static_assert(AwaitableAs<Async<int>&&>);
static_assert(!AwaitableAs<Async<int>&>);
static_assert(!AwaitableAs<const Async<void>&>);

// Awaits `awaited` and lets `release` end it only once the wait is
// registered, so that the awaited task surely ends while its awaiter is
// suspended.
struct AwaitThenRelease {
  TaskHandle<std::thread::id> awaited;
  std::function<void()> release;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> frame) {
    auto inner = awaited.operator co_await();
    auto go = release;  // this awaiter may be gone once the wait is over
    inner.await_suspend(frame);
    go();
  }
  std::thread::id await_resume() const { return awaited.result(); }
};

}  // namespace

// Long chains of awaits that complete without suspending must not grow the
// stack, whatever the optimisation level.
TEST(Await, AMillionSynchronousAwaitsKeepTheStackFlat) {
  auto [sum, first, last] = blockingWait([]() -> Async<std::tuple<long, std::uintptr_t, std::uintptr_t>> {
    long total = 0;
    for (int i = 0; i < 1'000'000; ++i) total += co_await one();
    std::uintptr_t firstMark = co_await markStack();
    for (int i = 0; i < 1000; ++i) (void)co_await markStack();
    std::uintptr_t lastMark = co_await markStack();
    co_return std::tuple{total, firstMark, lastMark};
  });
  EXPECT_EQ(sum, 1'000'000);
  EXPECT_EQ(first, last);
}

// Continuations resumed inside their start callback and stream elements that
// are already buffered complete without suspending too.
TEST(Await, SynchronousContinuationsAndBufferedStreamElementsKeepTheStackFlat) {
  auto [first, last] = blockingWait([]() -> Async<std::pair<std::uintptr_t, std::uintptr_t>> {
    auto [stream, producer] = AsyncStream<int>::make();
    for (int i = 0; i < 100'000; ++i) producer.yield(i);
    std::uintptr_t firstMark = co_await markStack();
    for (int i = 0; i < 100'000; ++i) {
      int v = co_await withContinuation<int>([i](Continuation<int> c) { c.resume(i); });
      EXPECT_EQ(v, *co_await stream.next());
    }
    co_return std::pair{firstMark, co_await markStack()};
  });
  EXPECT_EQ(first, last);
}

TEST(Await, DeepRecursionRunsOnHeapFramesNotTheStack) {
  EXPECT_EQ(blockingWait(recurse(200'000)), 200'000);
}

TEST(Await, ErrorsPropagateThroughAwaitsAndTasks) {
  auto failing = []() -> Async<int> {
    throw std::runtime_error("deep failure");
    co_return 0;
  };
  EXPECT_THROW(blockingWait([failing]() -> Async<int> { co_return co_await failing(); }), std::runtime_error);
  EXPECT_THROW(blockingWait([failing]() -> Async<int> { co_return co_await spawn(failing); }), std::runtime_error);
}

TEST(AwaitDeathTest, AwaitingAnAsyncAgainStops) {
  EXPECT_DEATH(blockingWait([]() -> Async<int> {
                 Async<int> work = one();
                 int first = co_await std::move(work);
                 co_return first + co_await std::move(work);
               }),
               "QNRuntime/Async:1: Fatal error: An Async without a coroutine was awaited");
}

TEST(TaskHandle, SeveralTasksAwaitOneHandleAndIgnoreTheirOwnCancellation) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  quarn::time::ManualClock clock;
  auto target = spawn([&clock]() -> Async<int> {
    co_await sleepUntil(clock, quarn::time::Instant(10));
    co_return 7;
  });
  std::vector<TaskHandle<int>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(spawn([target]() -> Async<int> { co_return co_await target; }));
  }
  AnyTask untyped = target;
  auto endWatcher = spawn([untyped]() -> Async<bool> {
    co_await untyped.ended();
    co_return untyped.isDone();
  });
  for (auto& waiter : waiters) waiter.cancel();  // must not end their waits
  clock.advance(std::chrono::nanoseconds(10));
  for (auto& waiter : waiters) {
    waiter.blockUntilEnded();
    EXPECT_EQ(waiter.result(), 7);
    EXPECT_TRUE(waiter.isCancelled());
  }
  EXPECT_FALSE(target.isCancelled());
  EXPECT_TRUE(blockingWait(endWatcher.value()));
}

TEST(TaskHandle, EveryAwaiterSeesTheSameError) {
  auto target = spawn([]() -> Async<void> {
    throw std::invalid_argument("bad");
    co_return;
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(blockingWait(target.value()), std::invalid_argument);
  }
  EXPECT_TRUE(target.isDone());
}

TEST(TaskHandle, CancelEndsTheTasksSleepButNotItsUnstructuredChild) {
  quarn::time::ManualClock clock;
  bool childCancelled = true;
  TaskHandle<void> child;
  auto parent = spawn([&]() -> Async<void> {
    child = spawn([&]() -> Async<void> {
      co_await sleepUntil(clock, quarn::time::Instant(5));
      childCancelled = isCancelled();
    });
    co_await sleepUntil(clock, quarn::time::Instant::distantFuture());
  });
  parent.cancel();
  parent.blockUntilEnded();
  EXPECT_THROW(parent.result(), CancellationError);
  EXPECT_FALSE(child.isDone());
  clock.advance(std::chrono::nanoseconds(5));
  child.blockUntilEnded();
  EXPECT_FALSE(childCancelled);
}

// A pool thread that ends a task goes on with the task that awaited it,
// instead of waking another thread for it and going idle.
TEST(TaskHandle, TheAwaitingTaskContinuesOnThePoolThreadWhereTheAwaitedOneEnded) {
  for (int round = 0; round < 20; ++round) {
    // Shared: the thread that advances it may still be inside advance() when
    // the test has its answer.
    auto clock = std::make_shared<quarn::time::ManualClock>();
    struct Seen {
      std::thread::id awaitedEndedOn, continuedOn;
      bool kept = false;
    };
    auto parent = spawn([clock]() -> Async<Seen> {
      auto awaited = spawn([clock]() -> Async<std::thread::id> {
        co_await sleepUntil(*clock, quarn::time::Instant(1));
        co_return std::this_thread::get_id();
      });
      Seen seen;
      // Named: GCC 12 destroys an aggregate temporary of a co_await twice.
      AwaitThenRelease waiting{awaited, [clock] { clock->advance(std::chrono::nanoseconds(1)); }};
      seen.awaitedEndedOn = co_await waiting;
      seen.continuedOn = std::this_thread::get_id();
      seen.kept = quarn::runtime::detail::runningDirectly();
      co_return seen;
    });
    const Seen seen = blockingWait(parent.value());
    EXPECT_EQ(seen.continuedOn, seen.awaitedEndedOn) << "round " << round;
    EXPECT_TRUE(seen.kept) << "round " << round;
  }
}
