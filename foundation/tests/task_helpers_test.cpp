/*
 * Tests of tasks whose start or end is controlled from outside: by a deadline, by a function that
 * releases them, or by POSIX signals. Most deadlines are measured on a clock moved by hand, and
 * bodies report what they saw through their result, so a test typically blocks until the task has
 * ended and then reads it. Signal dispositions belong to the whole process, so the signal tests
 * read them back and reset those they installed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>

#include "foundation/async_semaphore.h"
#include "foundation/task_helpers.h"
#include "platform/runtime/runtime.h"

namespace quarn::foundation {
namespace {

using runtime::Async;
using namespace std::chrono_literals;

TEST(DeferredTask, RunsAfterItsDeadlineUnlessCancelledBefore) {
  static auto& clock = *new time::ManualClock(time::Instant(100));  // never destroyed: a timer may leave it late
  struct Case {
    const char* name;
    time::Instant deadline;
    bool cancelFirst;
    bool runs;
  };
  // The cases share one clock that only moves forward, so their order matters. It stands at 100
  // for the first, where 50 is past; the second sets it to 1'000'000; the third's 1'000'000'000 is
  // then still ahead, and only the cancel can end that wait.
  const Case cases[] = {
      {"past deadline", time::Instant(50), false, true},
      {"future deadline reached", time::Instant(1'000'000), false, true},
      {"cancelled while waiting", time::Instant(1'000'000'000), true, false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> ran{false};
    auto task = deferredTask(clock, c.deadline, std::nullopt, [&]() -> Async<int> {
      ran = true;
      co_return 1;
    });
    if (c.cancelFirst) task.cancel();
    else if (c.deadline > clock.now()) clock.set(c.deadline);
    task.blockUntilEnded();
    EXPECT_EQ(ran.load(), c.runs) << c.name;
    if (c.runs) EXPECT_EQ(task.result(), 1) << c.name;
    else EXPECT_THROW(task.result(), runtime::CancellationError) << c.name;
  }
  auto now = deferredTask(DispatchTime::now() + -1s, []() -> Async<int> { co_return 2; });
  now.blockUntilEnded();
  EXPECT_EQ(now.result(), 2);
}

TEST(SignalledTask, RunsOnlyAfterTheSignalEvenWhenCancelled) {
  std::atomic<bool> started{false};
  auto [task, signal] = signalledTask([&]() -> Async<bool> {
    started = true;
    co_return runtime::isCancelled();
  });
  // Cancelling must neither start the body nor drop it. The body waits for signal() and then
  // returns the flag as an ordinary value, which is why result() does not throw here.
  task.cancel();
  EXPECT_FALSE(started.load());
  signal();
  task.blockUntilEnded();
  EXPECT_TRUE(task.result());  // ran, with its cancellation flag set
}

TEST(SignalledTaskDeathTest, SecondSignalStops) {
  // Both signals are sent inside the lambda because EXPECT_DEATH runs its statement in a child
  // process; only the second one may end it.
  auto signalTwice = [] {
    auto started = signalledTask([]() -> Async<void> { co_return; });
    started.second();
    started.second();
  };
  EXPECT_DEATH(signalTwice(), "QNFoundation/AsyncFuture:37: Fatal error\n");
}

TEST(CancelAtDeadline, CancelsOnlyATaskStillRunningAtTheDeadline) {
  static auto& clock = *new time::ManualClock(time::Instant(0));  // never destroyed: a timer may leave it late
  AsyncSemaphore finish(0);
  auto quick = runtime::spawn([]() -> Async<void> { co_return; });
  quick.blockUntilEnded();
  cancelAtDeadline(quick, clock, time::Instant(10));
  // Ended before a deadline that has passed already: still never cancelled.
  cancelAtDeadline(quick, clock, time::Instant::distantPast());
  auto slow = runtime::spawn([&]() -> Async<bool> {
    co_await finish.wait();
    co_return runtime::isCancelled();
  });
  cancelAtDeadline(slow, clock, time::Instant(20));
  // Passes both 10 and 20, so quick stays uncancelled because it had ended, not because its
  // deadline was still to come.
  clock.set(time::Instant(30));
  while (!slow.isCancelled()) std::this_thread::yield();  // the watcher's sleep ends on another thread
  // Released only once the cancellation is visible; any earlier, slow could finish and return
  // false before the watcher had acted.
  finish.signal();
  slow.blockUntilEnded();
  EXPECT_TRUE(slow.result());
  EXPECT_FALSE(quick.isCancelled());
}

// Asks the system itself: given a null new action, sigaction only reports the current one.
struct sigaction handlerOf(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current;
}

// Does nothing; its address is what the tests compare to recognise the disposition they installed.
void countingHandler(int) {}

TEST(WithTaskCancellation, WatchedSignalCancelsTheBodyInsteadOfEndingTheProcess) {
  struct sigaction custom {};
  custom.sa_handler = countingHandler;
  dispatch::setSignalDisposition(SIGINT, custom);
  int value = runtime::runMain([]() -> Async<int> {
    std::vector<int> signals{SIGINT, SIGTERM};
    co_return co_await withTaskCancellation(signals, []() -> Async<int> {
      ::raise(SIGINT);
      // Only cancellation ends this sleep early. Were SIGINT not watched, countingHandler would
      // swallow it and the body would sleep out the hour and return 0.
      try {
        co_await runtime::sleepFor(1h);
      } catch (const runtime::CancellationError&) {
        co_return 7;  // the body decides what cancellation means
      }
      co_return 0;
    });
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(handlerOf(SIGINT).sa_handler, countingHandler);  // the earlier disposition is back
  dispatch::defaultSignal(SIGINT);

  // An empty signal list is accepted: the body simply runs and its value comes through.
  EXPECT_EQ(runtime::runMain([]() -> Async<int> {
              std::vector<int> none;
              co_return co_await withTaskCancellation(none, []() -> Async<int> { co_return 3; });
            }),
            3);
}

TEST(WithTaskCancellation, ArrivalBeforeTheTaskExistsIsNotLost) {
  int value = runtime::runMain([]() -> Async<int> {
    std::vector<int> signals{SIGUSR1};
    // Has to exist before the raise, since the default action of SIGUSR1 ends the process.
    detail::SignalWatch watch(signals, dispatch::Queue::main());
    ::raise(SIGUSR1);  // no task attached yet
    auto task = runtime::spawn([&]() -> Async<int> {
      try {
        co_await runtime::sleepFor(1h);
      } catch (const runtime::CancellationError&) {
        co_return 1;
      }
      co_return 0;
    });
    // Attaching must deliver the arrival that came earlier: the task is cancelled and returns 1,
    // where a lost signal would mean an hour's sleep and 0.
    watch.attach(task);
    co_return co_await task;
  });
  EXPECT_EQ(value, 1);
}

TEST(WithTaskCancellation, SignalsThatCannotBeWatchedAreRefusedBeforeAnythingChanges) {
  // 0 and -1 are no signals, SIGKILL and SIGSTOP cannot be caught or ignored, and NSIG lies one
  // above the highest number. Each follows a valid SIGUSR1 in the list, so a constructor that
  // changed dispositions while still checking would leave SIGUSR1 altered.
  for (int signal : {0, -1, SIGKILL, SIGSTOP, NSIG}) {
    EXPECT_THROW(detail::SignalWatch(std::vector<int>{SIGUSR1, signal}, dispatch::Queue::global()), std::invalid_argument)
        << signal;
  }
  EXPECT_EQ(handlerOf(SIGUSR1).sa_handler, SIG_DFL);
}

TEST(WithTaskCancellation, OverlappingWatchesRestoreWhenTheLastEnds) {
  struct sigaction custom {};
  custom.sa_handler = countingHandler;
  dispatch::setSignalDisposition(SIGUSR2, custom);
  auto first = std::make_unique<detail::SignalWatch>(std::vector<int>{SIGUSR2}, dispatch::Queue::global());
  auto second = std::make_unique<detail::SignalWatch>(std::vector<int>{SIGUSR2}, dispatch::Queue::global());
  // If each watch put back what it had found, this would reinstall countingHandler under the
  // second watch, and ending the second would then leave SIG_IGN behind.
  first.reset();  // the first to start ends first
  EXPECT_EQ(dispatch::signalDisposition(SIGUSR2).sa_handler, SIG_IGN);
  second.reset();
  EXPECT_EQ(dispatch::signalDisposition(SIGUSR2).sa_handler, countingHandler);
  EXPECT_EQ(handlerOf(SIGUSR2).sa_handler, countingHandler);
  dispatch::defaultSignal(SIGUSR2);
}

}  // namespace
}  // namespace quarn::foundation
