// Tasks that a descriptor's callback resumes or starts continue on the
// reactor thread that ran the callback, once it has returned, while another
// reactor thread goes on serving; such a task may block without stalling
// other descriptors.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/reactor.h"
#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

namespace {

constexpr auto kHang = std::chrono::seconds(30);

// A socketpair whose reading end the reactor watches; `ready` runs once per
// byte written (the callback reads it and re-arms the watch).
class WatchedPair {
public:
  explicit WatchedPair(std::function<void()> ready) : ready_(std::move(ready)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) throw std::system_error(errno, std::generic_category(), "socketpair");
    token_ = Reactor::shared().watch(fds_[0], EPOLLIN, [this](std::uint32_t) {
      char byte;
      while (::read(fds_[0], &byte, 1) == 1) ready_();
      Reactor::shared().rearm(token_);
    });
  }
  ~WatchedPair() {
    Reactor::shared().unwatch(token_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void poke() const { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }

private:
  std::function<void()> ready_;
  int fds_[2] = {-1, -1};
  Reactor::Token token_ = 0;
};

struct Placement {
  const char* executor;
  bool onCallbackThread;
};

class StartedFromACallback : public ::testing::TestWithParam<Placement> {};

// A pool task continues where the callback ran, after it; a strand's task
// stays on its strand, whose jobs must never run beside each other. (A task
// that another reactor thread is still finishing sends a pool task to the
// pool instead, so the pool case tries a few times.)
TEST_P(StartedFromACallback, RunsOnTheReactorThreadOnlyWhenItIsAPoolTask) {
  const bool pool = std::string_view(GetParam().executor) == "pool";
  ExecutorRef executor = pool ? globalExecutor() : makeSerialExecutor("strand");
  struct Seen {
    std::thread::id callbackThread, taskThread;
    std::atomic<bool> callbackReturned{false};
    bool returnedBeforeTask = false;
    Executor* taskExecutor = nullptr;
    std::promise<void> done;
  };
  // The socket carries no ordering that ThreadSanitizer sees: the attempt's
  // record is handed over under a lock.
  std::mutex mutex;
  std::shared_ptr<Seen> current;
  WatchedPair pair([&mutex, &current, executor] {
    std::shared_ptr<Seen> now;
    {
      std::lock_guard lock(mutex);
      now = current;
    }
    now->callbackThread = std::this_thread::get_id();
    spawnDetached(
        [now]() -> Async<void> {
          now->taskThread = std::this_thread::get_id();
          now->returnedBeforeTask = now->callbackReturned.load();
          now->taskExecutor = currentExecutor();
          now->done.set_value();
          co_return;
        },
        TaskOptions(executor));
    now->callbackReturned = true;
  });
  bool onCallbackThread = false;
  for (int attempt = 0; attempt < 100 && !onCallbackThread; ++attempt) {
    auto seen = std::make_shared<Seen>();
    {
      std::lock_guard lock(mutex);
      current = seen;
    }
    pair.poke();
    ASSERT_EQ(seen->done.get_future().wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(seen->taskExecutor, executor.get());
    onCallbackThread = seen->taskThread == seen->callbackThread;
    if (onCallbackThread) {
      EXPECT_TRUE(seen->returnedBeforeTask);
    }
    if (!pool) break;
  }
  EXPECT_EQ(onCallbackThread, GetParam().onCallbackThread);
}

INSTANTIATE_TEST_SUITE_P(Executors, StartedFromACallback,
                         ::testing::Values(Placement{"pool", true}, Placement{"strand", false}),
                         [](const auto& info) { return std::string(info.param.executor); });

// Three tasks, each started by its own socket's callback; the first two
// block their threads until the third has run. The first blocks a reactor
// thread, so the second must not take the other one, or neither the third
// socket nor a timer that falls due meanwhile would ever be served. (The
// tasks give up later than the test, so a stall shows as the test's failure.)
TEST(ReactorDirectResume, TasksThatBlockStallNeitherOtherSocketsNorTimers) {
  struct Chain {
    std::promise<void> firstBlocking, secondBlocking, timerFired;
    std::promise<bool> firstReleased, secondReleased;
    std::shared_future<void> thirdRan;
    std::promise<void> third;
  };
  auto chain = std::make_shared<Chain>();
  chain->thirdRan = chain->third.get_future().share();
  auto blockUntilTheThird = [](Chain& chain, std::promise<void>& blocking, std::promise<bool>& released) {
    blocking.set_value();
    released.set_value(chain.thirdRan.wait_for(2 * kHang) == std::future_status::ready);
  };
  WatchedPair first([chain, blockUntilTheThird] {
    spawnDetached([chain, blockUntilTheThird]() -> Async<void> {
      blockUntilTheThird(*chain, chain->firstBlocking, chain->firstReleased);
      co_return;
    });
  });
  WatchedPair second([chain, blockUntilTheThird] {
    spawnDetached([chain, blockUntilTheThird]() -> Async<void> {
      blockUntilTheThird(*chain, chain->secondBlocking, chain->secondReleased);
      co_return;
    });
  });
  WatchedPair third([chain] {
    spawnDetached([chain]() -> Async<void> {
      chain->third.set_value();
      co_return;
    });
  });
  auto firstReleased = chain->firstReleased.get_future();
  auto secondReleased = chain->secondReleased.get_future();
  first.poke();
  ASSERT_EQ(chain->firstBlocking.get_future().wait_for(kHang), std::future_status::ready);
  second.poke();
  ASSERT_EQ(chain->secondBlocking.get_future().wait_for(kHang), std::future_status::ready) << "the second socket waited for a task";
  Reactor::shared().addTimer(quarn::time::ClockKind::uptime, quarn::time::uptimeClock().now(),
                             [chain] { chain->timerFired.set_value(); });
  EXPECT_EQ(chain->timerFired.get_future().wait_for(kHang), std::future_status::ready) << "a timer waited for a task";
  third.poke();
  ASSERT_EQ(chain->thirdRan.wait_for(kHang), std::future_status::ready) << "the third socket waited for a task";
  EXPECT_TRUE(firstReleased.get());
  EXPECT_TRUE(secondReleased.get());
}

}  // namespace

namespace {

// Ends a callback only once the thread that stops it has started doing so,
// and then a little later, so that a stop that did not wait would return
// while the callback still runs.
struct Stoppable {
  std::promise<void> entered;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};

  void run() {
    entered.set_value();
    const auto giveUp = std::chrono::steady_clock::now() + kHang;
    while (!stopping && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    ended = true;
  }
};

struct StopCase {
  const char* name;
  // Starts `callback` on a reactor thread soon; returns how to stop it.
  std::function<std::function<void()>(std::function<void()> callback)> start;
  friend void PrintTo(const StopCase& stopCase, std::ostream* out) { *out << stopCase.name; }
};

class StoppedWhileRunning : public ::testing::TestWithParam<StopCase> {};

// After unwatch or cancelTimer returns on another thread, the callback that
// was running has ended (and what it captured may go).
TEST_P(StoppedWhileRunning, StopReturnsOnlyOnceTheCallbackHasEnded) {
  auto stoppable = std::make_shared<Stoppable>();
  auto stop = GetParam().start([stoppable] { stoppable->run(); });
  ASSERT_EQ(stoppable->entered.get_future().wait_for(kHang), std::future_status::ready);
  stoppable->stopping = true;
  stop();
  EXPECT_TRUE(stoppable->ended);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, StoppedWhileRunning,
    ::testing::Values(
        StopCase{"watch",
                 [](std::function<void()> callback) -> std::function<void()> {
                   int fds[2];
                   EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
                   auto token = Reactor::shared().watch(fds[0], EPOLLIN, [callback](std::uint32_t) { callback(); });
                   EXPECT_EQ(::write(fds[1], "x", 1), 1);
                   return [token, fds] {
                     Reactor::shared().unwatch(token);
                     ::close(fds[0]);
                     ::close(fds[1]);
                   };
                 }},
        StopCase{"timer",
                 [](std::function<void()> callback) -> std::function<void()> {
                   auto token = Reactor::shared().addTimer(quarn::time::ClockKind::uptime,
                                                           quarn::time::uptimeClock().now(), std::move(callback));
                   return [token] { EXPECT_FALSE(Reactor::shared().cancelTimer(token)); };
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A callback that unwatches its own watch goes on with what it captured
// until it returns (the address sanitizer sees any use after it was freed).
TEST(ReactorCallbacks, ACallbackThatUnwatchesItselfKeepsWhatItCapturedUntilItReturns) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  struct Shared {
    std::atomic<Reactor::Token> token{0};
    std::promise<std::string> seen;
  };
  auto shared = std::make_shared<Shared>();
  std::string captured(100, 'c');
  shared->token = Reactor::shared().watch(fds[0], EPOLLIN, [shared, captured](std::uint32_t) {
    Reactor::shared().unwatch(shared->token);
    shared->seen.set_value(captured);
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto result = shared->seen.get_future();
  ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(result.get(), std::string(100, 'c'));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
