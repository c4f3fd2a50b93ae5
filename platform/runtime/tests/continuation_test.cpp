// One-shot continuations.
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

TEST(ContinuationDeathTest, SecondResumeStopsTheProcess) {
  EXPECT_DEATH(blockingWait([]() -> Async<void> {
                 co_await withContinuation<void>([](Continuation<void> c) {
                   c.resume();
                   c.resume();
                 });
               }),
               "QNRuntime/Continuation:1: Fatal error: Continuation resumed twice");
}
