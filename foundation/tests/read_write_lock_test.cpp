#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "foundation/async_read_write_lock.h"
#include "platform/runtime/runtime.h"

namespace quarn::foundation {
namespace {

using runtime::Async;
using Mode = AsyncReadWriteLock::Mode;

// A task that takes the lock in `mode` and ends holding it (the lock records
// no owners, so the test releases on the holder's behalf). spawnImmediate
// queues the request before the next line runs.
runtime::TaskHandle<void> take(AsyncReadWriteLock& lock, Mode mode) {
  return runtime::spawnImmediate([&lock, mode]() -> Async<void> { co_await lock.lock(mode); });
}

TEST(AsyncReadWriteLock, ModesAreOrderedAndHashable) {
  EXPECT_LT(Mode::reading, Mode::writing);
  EXPECT_GE(Mode::writing, Mode::reading);
  std::unordered_set<Mode> modes{Mode::reading, Mode::writing, Mode::reading};
  EXPECT_EQ(modes.size(), 2u);
}

TEST(AsyncReadWriteLock, ReadersJoinAReadHeldLockAtOnceEvenPastAWaitingWriter) {
  AsyncReadWriteLock lock;
  take(lock, Mode::reading).blockUntilEnded();               // A
  auto writer = take(lock, Mode::writing);                   // W waits
  EXPECT_FALSE(lock.tryLock(Mode::writing));                 // queues nothing
  take(lock, Mode::reading).blockUntilEnded();               // B joins at once
  lock.unlock();                                             // A leaves
  EXPECT_FALSE(writer.isDone());
  lock.unlock();                                             // B leaves
  writer.blockUntilEnded();
  EXPECT_FALSE(lock.tryLock(Mode::reading));
  lock.unlock();
  EXPECT_TRUE(lock.tryLock(Mode::writing));
}

TEST(AsyncReadWriteLock, QueueIsAdmittedByLongestFittingPrefix) {
  AsyncReadWriteLock lock;
  take(lock, Mode::writing).blockUntilEnded();
  auto r1 = take(lock, Mode::reading), r2 = take(lock, Mode::reading);
  auto w2 = take(lock, Mode::writing), r3 = take(lock, Mode::reading);
  lock.unlock();  // the writer leaves: R1 and R2 together
  r1.blockUntilEnded();
  r2.blockUntilEnded();
  EXPECT_FALSE(w2.isDone());
  EXPECT_FALSE(r3.isDone());  // a queued reader never overtakes a queued writer
  lock.unlock();
  lock.unlock();
  w2.blockUntilEnded();
  EXPECT_FALSE(r3.isDone());
  lock.unlock();
  r3.blockUntilEnded();
  lock.unlock();
  EXPECT_TRUE(lock.tryLock(Mode::writing));
}

TEST(AsyncReadWriteLock, OneUpgradeMayWaitASecondIsRefusedAtOnce) {
  AsyncReadWriteLock lock;
  ASSERT_TRUE(lock.tryLock(Mode::reading));  // A
  ASSERT_TRUE(lock.tryLock(Mode::reading));  // B
  EXPECT_FALSE(lock.tryUpgrade());           // two readers: nothing changes
  auto a = runtime::spawnImmediate(lock.upgrade());
  auto b = runtime::spawnImmediate(lock.upgrade());
  b.blockUntilEnded();
  EXPECT_FALSE(b.result());
  EXPECT_FALSE(a.isDone());
  auto writer = take(lock, Mode::writing);    // queued before the upgrade resolves
  lock.unlock();                              // B leaves: A becomes the writer first
  a.blockUntilEnded();
  EXPECT_TRUE(a.result());
  EXPECT_FALSE(lock.tryLock(Mode::reading));
  lock.downgrade();                           // A reads again; the queued writer still waits
  EXPECT_FALSE(writer.isDone());
  EXPECT_TRUE(lock.tryUpgrade());             // the only reader upgrades at once
  lock.unlock();
  writer.blockUntilEnded();
  lock.unlock();
  ASSERT_TRUE(lock.tryLock(Mode::reading));
  EXPECT_TRUE(runtime::blockingWait(lock.upgrade()));
}

TEST(AsyncReadWriteLock, DowngradeAdmitsTheReadersAtTheHeadOfTheQueue) {
  AsyncReadWriteLock lock;
  ASSERT_TRUE(lock.tryLock(Mode::writing));
  auto r1 = take(lock, Mode::reading), r2 = take(lock, Mode::reading);
  auto w = take(lock, Mode::writing), r3 = take(lock, Mode::reading);
  lock.downgrade();
  r1.blockUntilEnded();
  r2.blockUntilEnded();
  EXPECT_FALSE(w.isDone());
  EXPECT_FALSE(r3.isDone());
  for (int i = 0; i < 3; ++i) lock.unlock();
  w.blockUntilEnded();
  lock.unlock();
  r3.blockUntilEnded();
}

TEST(AsyncReadWriteLockDeathTest, MisuseStopsWithTheLineOfTheOperation) {
  struct Case {
    const char* name;
    std::function<void(AsyncReadWriteLock&)> misuse;
    const char* text;
  };
  const Case cases[] = {
      {"unlock unlocked", [](AsyncReadWriteLock& l) { l.unlock(); }, "AsyncReadWriteLock:133: Fatal error: Illegal lock state"},
      {"downgrade by a reader",
       [](AsyncReadWriteLock& l) {
         l.tryLock(Mode::reading);
         l.downgrade();
       },
       "AsyncReadWriteLock:122: Fatal error: Illegal lock state"},
      {"upgrade unlocked", [](AsyncReadWriteLock& l) { runtime::blockingWait(l.upgrade()); },
       "AsyncReadWriteLock:89: Fatal error: Illegal lock state"},
      {"upgrade write-held",
       [](AsyncReadWriteLock& l) {
         l.tryLock(Mode::writing);
         runtime::blockingWait(l.upgrade());
       },
       "AsyncReadWriteLock:89: Fatal error: Illegal lock state"},
      {"tryUpgrade write-held",
       [](AsyncReadWriteLock& l) {
         l.tryLock(Mode::writing);
         l.tryUpgrade();
       },
       "AsyncReadWriteLock:107: Fatal error: Illegal lock state"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          AsyncReadWriteLock lock;
          c.misuse(lock);
        },
        std::string("QNFoundation/") + c.text)
        << c.name;
  }
}

}  // namespace
}  // namespace quarn::foundation
