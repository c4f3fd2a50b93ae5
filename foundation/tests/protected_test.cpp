/*
 * Checks that Protected gives a body exclusive access to the value by reference, lets go of the
 * lock on return and on exception, and gives the value up once through take(). Most tests change
 * the value in withLock and then read the outcome with take(), after which a further use ends the
 * process.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/protected.h"

namespace quarn::foundation {
namespace {

TEST(Protected, BodyChangesTheValueInPlaceAndReturnsItsResult) {
  Protected<std::vector<int>> box(std::vector<int>{1});
  auto size = box.withLock([](std::vector<int>& v) {
    v.push_back(2);
    return v.size();
  });
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(box.take(), (std::vector<int>{1, 2}));
}

TEST(Protected, FailingBodyKeepsItsChangesReleasesTheLockAndPassesItsErrorOn) {
  Protected<int> box(1);
  // There is no rollback: the 5 assigned before the throw is what the next body sees.
  EXPECT_THROW(box.withLock([](int& v) {
    v = 5;
    throw std::range_error("body");
  }),
               std::range_error);
  EXPECT_EQ(box.withLock([](int& v) { return v; }), 5);  // would hang if the lock were still held
}

TEST(Protected, OperationRunsOnceBeforeTheObjectIsReturnedAndMoveOnlyValuesWork) {
  int runs = 0;
  // The optional operation gets the value by reference during construction, so runs is already 1
  // on the next line and the stored 1 has become 2.
  Protected<std::unique_ptr<int>> box(std::make_unique<int>(1), [&](std::unique_ptr<int>& v) {
    ++runs;
    *v += 1;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*box.take(), 2);
}

TEST(Protected, ConcurrentBodiesExcludeEachOther) {
  Protected<std::pair<long, long>> box({0, 0});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads with 20,000 rounds each give 80,000. A lost increment would lower first, and
      // the copy into second must never see another thread's change.
      for (int i = 0; i < 20000; ++i) box.withLock([](auto& v) {
        ++v.first;
        v.second = v.first;  // a torn pair would show a missed exclusion
      });
    });
  }
  // All threads must have ended before take(), since a withLock after it would stop the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(box.take(), (std::pair<long, long>{80000, 80000}));
}

TEST(ProtectedDeathTest, UseAfterTakeStops) {
  // The whole block runs in a child process, so the box is built and emptied there and the test
  // process carries on.
  EXPECT_DEATH(
      {
        Protected<std::string> box("x");
        box.take();
        box.withLock([](std::string&) {});
      },
      "QNFoundation/Protected:48: Fatal error: Protected value has been unwrapped");
  EXPECT_DEATH(
      {
        Protected<std::string> box("x");
        box.take();
        box.take();
      },
      "QNFoundation/Protected:60: Fatal error: Protected value has been unwrapped");
}

}  // namespace
}  // namespace quarn::foundation
