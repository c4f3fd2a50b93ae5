#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"

namespace quarn::runloop {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, TimersFireInDueOrderRepeatAndCancel) {
  auto& loop = RunLoop::current();
  std::vector<int> order;
  loop.after(30ms, [&] { order.push_back(3); });
  loop.after(10ms, [&] { order.push_back(1); });
  int ticks = 0;
  RunLoop::TimerId repeating = loop.addTimer(5ms, 5ms, [&] { ++ticks; });
  RunLoop::TimerId cancelled = loop.after(20ms, [&] { order.push_back(99); });
  loop.cancelTimer(cancelled);
  EXPECT_EQ(loop.runUntil([&] { return order.size() == 2 && ticks >= 3; }), RunLoop::RunResult::finished);
  loop.cancelTimer(repeating);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  int frozen = ticks;
  loop.runFor(20ms);
  EXPECT_EQ(ticks, frozen);
}

TEST(RunLoop, TimersThatCameDueTogetherFireInDueOrder) {
  auto& loop = RunLoop::current();
  std::vector<int> order;
  loop.after(200ms, [&] { order.push_back(2); });
  loop.after(100ms, [&] { order.push_back(1); });
  std::this_thread::sleep_for(300ms);  // both are due before the loop turns
  loop.runUntil([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunLoop, StopEndsOnlyTheInnermostNestedRun) {
  auto& loop = RunLoop::current();
  std::vector<std::string> events;
  loop.post([&] {
    EXPECT_EQ(loop.nestingLevel(), 1);
    loop.after(5ms, [&] { loop.stop(); });
    loop.run();
    events.push_back("inner stopped");
    loop.after(5ms, [&] { events.push_back("outer timer"); loop.stop(); });
  });
  loop.run();
  events.push_back("outer stopped");
  EXPECT_EQ(events, (std::vector<std::string>{"inner stopped", "outer timer", "outer stopped"}));
  EXPECT_EQ(loop.runFor(1ms), RunLoop::RunResult::timedOut);
}

TEST(RunLoop, FileDescriptorSourcesAndCrossThreadPosts) {
  auto loop = RunLoop::currentShared();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  auto id = loop->watch(fds[0], POLLIN, [&](short) {
    char c;
    if (::read(fds[0], &c, 1) == 1) received.push_back(c);
  });
  std::atomic<bool> posted{false};
  std::thread writer([&] {
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    loop->post([&] { posted = true; });
  });
  loop->runUntil([&] { return received == "ab" && posted; }, quarn::time::uptimeClock().now() + 5s);
  writer.join();
  loop->unwatch(id);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(received, "ab");
  EXPECT_TRUE(posted);
}

TEST(RunLoop, AThreadsEndRunsItsEndWorkAndReleasesEverythingElsePending) {
  // Each piece of pending work holds a token; ending the loop must release all
  // of them (nothing kept alive by a thread that is gone) and run only the
  // work meant to survive the thread, earliest first.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::vector<std::string> ran;
  std::shared_ptr<RunLoop> loop;
  std::thread worker([&, token]() mutable {
    loop = RunLoop::currentShared();
    loop->post([token, &ran] { ran.push_back("posted"); });
    loop->after(1h, [token, &ran] { ran.push_back("timer"); });
    loop->addTimer(1h, 1h, [token, &ran] { ran.push_back("repeating"); });
    loop->afterOrAtEnd(2h, [token, &ran] { ran.push_back("end, later"); });
    loop->afterOrAtEnd(1h, [token, &ran, loop = loop.get()] {
      ran.push_back("end, earlier");
      loop->post([&ran] { ran.push_back("posted at end"); });
    });
    auto cancelled = loop->afterOrAtEnd(1h, [token, &ran] { ran.push_back("cancelled"); });
    loop->cancelTimer(cancelled);
    token.reset();
  });
  worker.join();
  token.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ran, (std::vector<std::string>{"end, earlier", "end, later"}));
  ASSERT_TRUE(loop->hasEnded());
  // Work handed to an ended loop is released at once.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> lateWatch = late;
  loop->post([late] {});
  loop->after(1s, [late] {});
  late.reset();
  EXPECT_TRUE(lateWatch.expired());
  // End work given to an ended loop runs at once.
  bool ranNow = false;
  loop->afterOrAtEnd(1h, [&ranNow] { ranNow = true; });
  EXPECT_TRUE(ranNow);
}

TEST(MainExecutor, HopsAreServedWhileTheMainThreadWaitsInANestedRun) {
  auto main = RunLoop::currentShared();
  main->makeCurrentMain();
  EXPECT_TRUE(isMainThread());
  EXPECT_EQ(runOnMainSync([] { return 7; }), 7);  // direct on the main thread

  std::atomic<int> answer{0};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    EXPECT_FALSE(isMainThread());
    answer = runOnMainSync([&] {
      EXPECT_TRUE(isMainThread());
      return 42;
    });
    EXPECT_THROW(runOnMainSync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    finished = true;
    main->post([] {});
  });
  // A nested wait of the main thread, as a modal prompt or a request makes;
  // the worker's hops may already be queued behind it.
  main->post([&] { main->runUntil([&] { return finished.load(); }, quarn::time::uptimeClock().now() + 10s); });
  main->runUntil([&] { return finished.load(); }, quarn::time::uptimeClock().now() + 10s);
  worker.join();
  EXPECT_EQ(answer, 42);
  RunLoop::clearMainForTesting();
  EXPECT_THROW(postToMain([] {}), MainExecutorUnavailable);
}

}  // namespace
}  // namespace quarn::runloop
