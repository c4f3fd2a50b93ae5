// Path turns on a manual clock: first come first served, leases that run
// out while others wait, one turn for both Unicode spellings of a name.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "disk/volume/access_controler.h"
#include "disk/volume/tests/await.h"

namespace quarn::disk {
namespace {

using namespace std::chrono_literals;
using testing::awaitState;

// A caller on its own thread that takes a path and reports when it holds it.
struct Caller {
  Caller(AccessControler& controler, std::string path) : path(std::move(path)) {
    holding = std::async(std::launch::async, [this, &controler] { controler.getLock(this->path, token); });
  }
  bool holds() { return holding.wait_for(0s) == std::future_status::ready; }
  std::string path;
  AccessControler::Token token;
  std::future<void> holding;
};

TEST(AccessControler, AWaiterHoldsThePathAtItsNextPollAfterTheHolderGivesItBack) {
  time::ManualClock clock;
  AccessControler controler(clock);
  AccessControler::Token first;
  controler.getLock("/f", first);
  EXPECT_TRUE(controler.exsitLock("/f"));
  Caller second(controler, "/f");
  ASSERT_TRUE(awaitState([&] { return controler.pollsBegun() >= 1; }));
  EXPECT_FALSE(second.holds());
  controler.unLock("/f", first);
  clock.advance(100ms);
  ASSERT_TRUE(awaitState([&] { return second.holds(); }));
  controler.unLock("/f", second.token);
  EXPECT_EQ(controler.queueLength("/f"), 0u);
  EXPECT_FALSE(controler.exsitLock("/f"));
}

TEST(AccessControler, AHolderThatOverstaysItsLeaseLosesThePath) {
  time::ManualClock clock;
  AccessControler controler(clock);
  AccessControler::Token slow;
  controler.getLock("/f", slow);
  Caller waiter(controler, "/f");
  ASSERT_TRUE(awaitState([&] { return controler.pollsBegun() >= 1; }));
  // Counted before the clock moves: the waiter may begin its next poll at once.
  auto polls = controler.pollsBegun();
  clock.advance(4900ms);
  ASSERT_TRUE(awaitState([&] { return controler.pollsBegun() > polls; }));
  EXPECT_FALSE(waiter.holds()) << "the lease of 5 s still runs";
  clock.advance(200ms);
  ASSERT_TRUE(awaitState([&] { return waiter.holds(); }));
  // Giving back the lost turn changes nothing: the waiter keeps the path.
  controler.unLock("/f", slow);
  EXPECT_EQ(controler.queueLength("/f"), 1u);
  EXPECT_TRUE(controler.exsitLock("/f"));
  controler.unLock("/f", waiter.token);
  EXPECT_EQ(controler.queueLength("/f"), 0u);
}

TEST(AccessControler, CallersGetTheirTurnsInTheOrderTheyArrived) {
  time::ManualClock clock;
  AccessControler controler(clock);
  AccessControler::Token holder;
  controler.getLock("/q", holder);
  std::vector<std::unique_ptr<Caller>> callers;
  for (std::size_t i = 0; i < 3; ++i) {
    callers.push_back(std::make_unique<Caller>(controler, "/q"));
    ASSERT_TRUE(awaitState([&] { return controler.queueLength("/q") == i + 2 && controler.pollsBegun() == i + 1; }));
  }
  const AccessControler::Token* previous = &holder;
  for (std::size_t turn = 0; turn < callers.size(); ++turn) {
    controler.unLock("/q", *previous);
    auto polls = controler.pollsBegun();
    auto stillWaiting = callers.size() - turn - 1;
    clock.advance(100ms);
    // The next caller holds at its poll; every later one polls again.
    ASSERT_TRUE(awaitState([&] { return callers[turn]->holds() && controler.pollsBegun() == polls + stillWaiting; }));
    for (std::size_t later = turn + 1; later < callers.size(); ++later) EXPECT_FALSE(callers[later]->holds());
    previous = &callers[turn]->token;
  }
  controler.unLock("/q", *previous);
  EXPECT_EQ(controler.queueLength("/q"), 0u);
}

TEST(AccessControler, ComposedAndDecomposedSpellingsShareOneTurn) {
  time::ManualClock clock;
  AccessControler controler(clock);
  AccessControler::Token composed;
  controler.getLock("/caf\xC3\xA9", composed);
  Caller decomposed(controler, "/cafe\xCC\x81");
  ASSERT_TRUE(awaitState([&] { return controler.queueLength("/caf\xC3\xA9") == 2; }));
  EXPECT_FALSE(decomposed.holds());
  ASSERT_TRUE(awaitState([&] { return controler.pollsBegun() >= 1; }));
  controler.unLock("/cafe\xCC\x81", composed);
  clock.advance(100ms);
  ASSERT_TRUE(awaitState([&] { return decomposed.holds(); }));
  controler.unLock("/caf\xC3\xA9", decomposed.token);
}

TEST(AccessControler, OtherPathsAreNotHeldUp) {
  time::ManualClock clock;
  AccessControler controler(clock);
  Turn a(controler, "/a");
  Turn b(controler, "/b");
  EXPECT_TRUE(controler.exsitLock("/a"));
  EXPECT_TRUE(controler.exsitLock("/b"));
}

}  // namespace
}  // namespace quarn::disk
