// One-shot continuations.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

TEST(Continuation, ResumeFromAnotherThreadDeliversTheValue) {
  EXPECT_EQ(blockingWait([]() -> Async<int> {
              co_return co_await withContinuation<int>([](Continuation<int> c) {
                std::thread([c] { c.resume(5); }).detach();
              });
            }),
            5);
}

TEST(Continuation, ResumeThrowingMakesTheTaskThrow) {
  EXPECT_THROW(blockingWait([]() -> Async<void> {
                 co_await withThrowingContinuation<void>(
                     [](Continuation<void> c) { c.resumeThrowing(std::out_of_range("nope")); });
               }),
               std::out_of_range);
}

// A resume never runs the task inline: the resumer carries on first, and the
// task continues later on its own executor.
TEST(Continuation, ResumeNeverRunsTheTaskInline) {
  auto serial = makeSerialExecutor("owner");
  std::mutex lock;
  bool resumerStillInside = false;
  bool sawResumerInside = true;
  blockingWait(
      [&]() -> Async<void> {
        co_await withContinuation<void>([&](Continuation<void> c) {
          std::thread([&, c] {
            std::lock_guard guard(lock);
            resumerStillInside = true;
            c.resume();  // inside the critical section
            resumerStillInside = false;
          }).detach();
        });
        std::lock_guard guard(lock);
        sawResumerInside = resumerStillInside;
        EXPECT_EQ(currentExecutor(), serial.get());
      },
      TaskOptions{std::nullopt, serial});
  EXPECT_FALSE(sawResumerInside);
}

// A resume that comes while the start callback still runs (here: from
// another thread, which the callback waits for) does not let the task run
// elsewhere: the callback may keep using the awaiting frame, and the task
// goes on on the callback's thread once it returned.
TEST(Continuation, ResumeDuringTheStartCallbackWaitsForTheCallbackToReturn) {
  auto [written, sameThread] = blockingWait([]() -> Async<std::pair<int, bool>> {
    int frameLocal = 0;
    std::thread::id callbackThread;
    co_await withContinuation<void>([&](Continuation<void> c) {
      callbackThread = std::this_thread::get_id();
      std::promise<void> resumed;
      std::thread([c, &resumed] {
        c.resume();
        resumed.set_value();
      }).detach();
      resumed.get_future().wait();
      frameLocal = 1;  // the frame must still be ours
    });
    co_return std::pair{frameLocal, callbackThread == std::this_thread::get_id()};
  });
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(sameThread);
}

TEST(ContinuationDeathTest, SecondResumeStopsTheProcess) {
  EXPECT_DEATH(blockingWait([]() -> Async<void> {
                 co_await withContinuation<void>([](Continuation<void> c) {
                   c.resume();
                   c.resume();
                 });
               }),
               "QNRuntime/Continuation:1: Fatal error: Continuation resumed twice");
}
