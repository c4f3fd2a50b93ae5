// The broker on a manual clock: who waits for whom, overrides, deadlines,
// and a timer that wakes just as its entry is replaced.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/tests/manual_executor.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task.h"

namespace quarn::daemon {
namespace {

using namespace std::chrono_literals;
using TestBroker = Broker<std::string, int>;

class BrokerTest : public ::testing::Test {
protected:
  // An instant `offset` after the clock's present one.
  time::Instant at(std::chrono::seconds offset) { return clock_.now() + offset; }

  runtime::TaskHandle<void> advertise(int value, std::string key, std::optional<time::Instant> deadline) {
    return runtime::spawn([broker = broker_, value, key, deadline, this]() -> runtime::Async<void> {
      co_await broker->advertise(value, key, deadline, std::nullopt, clock_);
    });
  }
  runtime::TaskHandle<int> discover(std::string key, std::optional<time::Instant> deadline) {
    return runtime::spawn([broker = broker_, key, deadline, this]() -> runtime::Async<int> {
      co_return co_await broker->discover(key, deadline, std::nullopt, clock_);
    });
  }
  // The broker error a finished waiter failed with.
  template <class T>
  static std::optional<BrokerError::Kind> failure(runtime::TaskHandle<T>& task) {
    task.blockUntilEnded();
    try {
      task.result();
    } catch (const BrokerError& error) {
      return error.kind();
    }
    return std::nullopt;
  }
  void waitUntilWaiting(std::size_t count) {
    for (int i = 0; i < 30000 && broker_->waitingCount() != count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(broker_->waitingCount(), count);
  }

  time::ManualClock& clock_ = testing::sharedManualClock();
  std::shared_ptr<TestBroker> broker_ = TestBroker::make();
};

TEST_F(BrokerTest, EitherPartyMayComeFirstAndTheKeyIsFreeAfterwards) {
  for (bool discovererFirst : {true, false}) {
    SCOPED_TRACE(discovererFirst ? "discoverer first" : "advertiser first");
    auto first = discovererFirst ? std::optional(discover("volume", at(10s))) : std::nullopt;
    auto firstAdvertiser = discovererFirst ? std::nullopt : std::optional(advertise(7, "volume", at(10s)));
    waitUntilWaiting(1);
    clock_.advance(2s);
    if (discovererFirst) {
      auto advertiser = advertise(7, "volume", at(10s));
      advertiser.blockUntilEnded();
      EXPECT_NO_THROW(advertiser.result());
      first->blockUntilEnded();
      EXPECT_EQ(first->result(), 7);
    } else {
      auto discoverer = discover("volume", at(10s));
      discoverer.blockUntilEnded();
      EXPECT_EQ(discoverer.result(), 7);
      firstAdvertiser->blockUntilEnded();
      EXPECT_NO_THROW(firstAdvertiser->result());
    }
    EXPECT_EQ(broker_->waitingCount(), 0u);
    // Long after, nothing of the settled entry fires.
    clock_.advance(60s);
    EXPECT_EQ(broker_->waitingCount(), 0u);
  }
}

TEST_F(BrokerTest, ANewerPartyOfTheSameKindOverridesTheOlder) {
  auto olderAdvertiser = advertise(1, "a", at(10s));
  waitUntilWaiting(1);
  auto newerAdvertiser = advertise(2, "a", at(10s));
  EXPECT_EQ(failure(olderAdvertiser), BrokerError::Kind::overridden);
  auto discoverer = discover("a", at(10s));
  discoverer.blockUntilEnded();
  EXPECT_EQ(discoverer.result(), 2);
  newerAdvertiser.blockUntilEnded();
  EXPECT_NO_THROW(newerAdvertiser.result());

  auto olderDiscoverer = discover("b", at(10s));
  waitUntilWaiting(1);
  auto newerDiscoverer = discover("b", at(10s));
  EXPECT_EQ(failure(olderDiscoverer), BrokerError::Kind::overridden);
  auto advertiser = advertise(3, "b", at(10s));
  newerDiscoverer.blockUntilEnded();
  EXPECT_EQ(newerDiscoverer.result(), 3);
}

TEST_F(BrokerTest, AWaiterFailsAtItsTenSecondDeadlineAndTheKeyStartsAfresh) {
  auto advertiser = advertise(5, "volume", at(10s));
  waitUntilWaiting(1);
  clock_.advance(9s);
  EXPECT_EQ(broker_->waitingCount(), 1u);
  EXPECT_FALSE(advertiser.isDone());
  clock_.advance(1s);
  EXPECT_EQ(failure(advertiser), BrokerError::Kind::timeout);
  EXPECT_EQ(broker_->waitingCount(), 0u);

  auto discoverer = discover("volume", at(10s));
  waitUntilWaiting(1);
  clock_.advance(10s);
  EXPECT_EQ(failure(discoverer), BrokerError::Kind::timeout);
}

TEST_F(BrokerTest, CancellingAWaitingTaskDoesNotEndItsWait) {
  auto advertiser = advertise(9, "volume", std::nullopt);
  waitUntilWaiting(1);
  advertiser.cancel();
  clock_.advance(3600s);
  EXPECT_EQ(broker_->waitingCount(), 1u);
  EXPECT_FALSE(advertiser.isDone());
  auto discoverer = discover("volume", std::nullopt);
  discoverer.blockUntilEnded();
  EXPECT_EQ(discoverer.result(), 9);
  advertiser.blockUntilEnded();
  EXPECT_NO_THROW(advertiser.result());
}

// The older entry's timer has woken at its deadline but not yet run its
// body when a newer advertisement replaces the entry: the late body must
// leave the newer entry alone.
TEST_F(BrokerTest, ALateTimerNeverFailsANewerEntry) {
  auto timers = std::make_shared<testing::ManualExecutor>();
  broker_ = TestBroker::make(timers);
  auto older = advertise(1, "volume", at(10s));
  waitUntilWaiting(1);
  ASSERT_TRUE(timers->awaitJob());
  timers->drain();  // the older timer now sleeps until 10 s
  clock_.advance(10s);
  ASSERT_TRUE(timers->awaitJob());  // it woke; its body waits for the executor

  auto newer = advertise(2, "volume", at(20s));
  EXPECT_EQ(failure(older), BrokerError::Kind::overridden);
  timers->drain();  // the older timer's body, then the newer timer's start

  ASSERT_EQ(broker_->waitingCount(), 1u);
  auto discoverer = discover("volume", std::nullopt);
  discoverer.blockUntilEnded();
  EXPECT_EQ(discoverer.result(), 2);
  newer.blockUntilEnded();
  EXPECT_NO_THROW(newer.result());
  timers->drain();  // the newer timer's cancellation: its task ends, not left queued
}

}  // namespace
}  // namespace quarn::daemon
