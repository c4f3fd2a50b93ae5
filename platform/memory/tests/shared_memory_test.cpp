#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory/shared_memory.h"

namespace quarn::memory {
namespace {

bool allZero(const std::byte* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != std::byte{0}) return false;
  return true;
}

TEST(SharedMemoryPool, BufferIsZeroFilledAndVisibleThroughItsMemfd) {
  SharedMemoryPool pool;
  auto buffer = pool.allocate(100000);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 100000u);
  EXPECT_GE(buffer->capacity(), 100000u);
  EXPECT_TRUE(allZero(buffer->data(), buffer->size()));

  std::memcpy(buffer->data() + 70000, "shared", 6);
  // Another mapping of the same memfd, as a peer would make it, sees the bytes.
  auto ref = SharedMemoryRegistry::find(buffer->data() + 70000, 6);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->offset, 70000u);
  EXPECT_EQ(ref->length, 6u);
  void* view = ::mmap(nullptr, buffer->capacity(), PROT_READ, MAP_SHARED, ref->fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_EQ(std::memcmp(static_cast<char*>(view) + 70000, "shared", 6), 0);
  ::munmap(view, buffer->capacity());
}

TEST(SharedMemoryPool, ReusesRegionsAndClearsThem) {
  SharedMemoryPool pool;
  const std::byte* first = nullptr;
  {
    auto buffer = pool.allocate(65536);
    ASSERT_TRUE(buffer);
    first = buffer->data();
    std::memset(buffer->data(), 0xab, buffer->capacity());
  }
  auto again = pool.allocate(40000);  // same size class
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), first);
  EXPECT_TRUE(allZero(again->data(), again->capacity()));
  auto stats = pool.statistics();
  EXPECT_EQ(stats.regionsCreated, 1u);
  EXPECT_EQ(stats.regionsReused, 1u);
}

// A caller that overwrites its buffer gets a region of a one-peer pool as it
// was, with no pass over the memory; zeros are still given to whoever asks,
// and by the process-wide pool, whose regions may go to any peer.
TEST(SharedMemoryPool, ARegionReusedForACallerThatOverwritesItIsClearedOnlyWhereAnotherPeerCouldGetIt) {
  struct Case {
    const char* name;
    bool processWide;
    SharedMemoryPool::Contents contents;
    bool cleared;
  };
  const Case cases[] = {
      {"one peer, overwritten", false, SharedMemoryPool::Contents::overwritten, false},
      {"one peer, zeroed", false, SharedMemoryPool::Contents::zeroed, true},
      {"process-wide, overwritten", true, SharedMemoryPool::Contents::overwritten, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMemoryPool own;
    auto& pool = c.processWide ? SharedMemoryPool::shared() : own;
    const std::byte* first = nullptr;
    {
      auto buffer = pool.allocate(65536);
      ASSERT_TRUE(buffer);
      first = buffer->data();
      std::memset(buffer->data(), 0xab, buffer->capacity());
    }
    auto again = pool.allocate(65536, c.contents);
    ASSERT_TRUE(again);
    if (again->data() != first) continue;  // the process-wide pool may hand out another of its regions
    EXPECT_EQ(allZero(again->data(), again->capacity()), c.cleared);
  }
}

TEST(SharedMemoryPool, CacheIsBoundedAndTrimmed) {
  SharedMemoryPool pool({.maxCachedBytes = 3 * 65536, .maxCachedPerClass = 2});
  {
    std::vector<SharedBuffer> buffers;
    for (int i = 0; i < 4; ++i) buffers.push_back(*pool.allocate(65536));
  }
  EXPECT_EQ(pool.statistics().cachedBytes, 2u * 65536);  // the per-class limit
  pool.trim();
  EXPECT_EQ(pool.statistics().cachedBytes, 0u);
}

TEST(SharedMemoryPool, RefusesEmptyBuffers) {
  SharedMemoryPool pool;
  EXPECT_FALSE(pool.allocate(0));
}

TEST(SharedMemoryPool, BufferOutlivesItsPool) {
  std::optional<SharedBuffer> buffer;
  {
    SharedMemoryPool pool;
    buffer = pool.allocate(10);
  }
  ASSERT_TRUE(buffer);
  buffer->data()[9] = std::byte{1};
  auto address = buffer->data();
  buffer.reset();  // freed, not cached: the registry forgets it
  EXPECT_FALSE(SharedMemoryRegistry::find(address, 1));
}

TEST(SharedMemoryRegistry, FindsOnlyRangesInsideOneRegion) {
  std::vector<std::byte> memory(200);
  SharedMemoryRegistry::add(memory.data() + 50, 100, 7, 4096);
  struct Case {
    std::size_t start, length;
    bool found;
  } cases[] = {{50, 100, true}, {60, 10, true}, {149, 1, true}, {150, 0, true},
               {49, 2, false}, {140, 11, false}, {150, 1, false}, {0, 10, false}};
  for (const auto& c : cases) {
    auto ref = SharedMemoryRegistry::find(memory.data() + c.start, c.length);
    EXPECT_EQ(ref.has_value(), c.found) << c.start << "+" << c.length;
    if (ref) {
      EXPECT_EQ(ref->fd, 7);
      EXPECT_EQ(ref->offset, 4096 + c.start - 50);
    }
  }
  SharedMemoryRegistry::remove(memory.data() + 50);
  EXPECT_FALSE(SharedMemoryRegistry::find(memory.data() + 60, 1));
}

TEST(SharedMemoryThreshold, DefaultsTo64KiBAndCanBeChanged) {
  EXPECT_EQ(sharedMemoryThreshold(), 65536u);
  setSharedMemoryThreshold(4096);
  EXPECT_EQ(sharedMemoryThreshold(), 4096u);
  setSharedMemoryThreshold(kDefaultSharedMemoryThreshold);
}

TEST(SharedMemoryPool, ConcurrentAllocationsAreDistinct) {
  SharedMemoryPool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 200; ++i) {
        auto buffer = pool.allocate(8192);
        ASSERT_TRUE(buffer);
        buffer->data()[0] = std::byte(t);
        ASSERT_EQ(buffer->data()[0], std::byte(t));
        ASSERT_EQ(buffer->data()[1], std::byte{0});
        buffer->data()[1] = std::byte{1};
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// ---- lending to peers --------------------------------------------------------

TEST(SharedMemoryLending, ARegionLentToOnePeerIsRefusedToAnyOther) {
  SharedMemoryPool general, peerA, peerB;
  auto buffer = general.allocate(65536);
  ASSERT_TRUE(buffer);
  auto loan = peerA.lend(buffer->data() + 100, 1000);
  ASSERT_TRUE(loan) << loan.error();
  EXPECT_EQ(loan->reference().offset, 100u);
  EXPECT_EQ(loan->reference().length, 1000u);
  EXPECT_TRUE(peerA.lend(buffer->data(), 10)) << "lent again to the same peer";
  EXPECT_FALSE(peerB.lend(buffer->data(), 10));
  EXPECT_FALSE(general.lend(buffer->data(), 10)) << "the pool it came from is another peer too";

  auto everyones = SharedMemoryPool::shared().allocate(65536);
  ASSERT_TRUE(everyones);
  EXPECT_FALSE(SharedMemoryPool::shared().lend(everyones->data(), 10)) << "it would come back to everyone";
  EXPECT_TRUE(peerB.lend(everyones->data(), 10));
}

TEST(SharedMemoryLending, ALentRegionIsReusedOnlyForItsPeerOnceItsLoansEnded) {
  SharedMemoryPool general, peer;
  auto buffer = general.allocate(65536);
  ASSERT_TRUE(buffer);
  const auto* lent = buffer->data();
  auto loan = peer.lend(lent, 65536);
  ASSERT_TRUE(loan);
  std::memset(buffer->data(), 0xab, buffer->capacity());
  buffer.reset();

  // Still on loan: the peer may not have looked at it yet.
  auto meanwhile = peer.allocate(65536);
  ASSERT_TRUE(meanwhile);
  EXPECT_NE(meanwhile->data(), lent);
  meanwhile.reset();
  loan = tl::unexpected(std::string("ended"));

  auto other = general.allocate(65536);
  ASSERT_TRUE(other);
  EXPECT_NE(other->data(), lent) << "never handed to another user of the pool it came from";
  auto again = peer.allocate(65536);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), lent);
  EXPECT_TRUE(allZero(again->data(), again->capacity()));
}

TEST(SharedMemoryLending, RegionsOfAPeerThatIsGoneAreFreed) {
  SharedMemoryPool general;
  std::optional<SharedBuffer> buffer = general.allocate(65536);
  ASSERT_TRUE(buffer);
  const auto* lent = buffer->data();
  {
    SharedMemoryPool peer;
    ASSERT_TRUE(peer.lend(lent, 1));
  }
  buffer.reset();
  EXPECT_EQ(general.statistics().cachedBytes, 0u);
  EXPECT_FALSE(SharedMemoryRegistry::find(lent, 1));
}

// Memory read into before anyone knows where it goes (a request the kernel
// writes) follows the last buffer that was lent: a region of the peer's
// pool, lent to that peer again and reused for it, instead of a new region
// each time that the peer must map and fault in anew.
TEST(SharedMemoryLending, ABufferForTheBorrowerOfALentOneComesFromThatPeersPool) {
  SharedMemoryPool general;
  std::optional<SharedMemoryPool> peer(std::in_place);
  auto first = general.allocate(65536);
  ASSERT_TRUE(first);
  EXPECT_FALSE(SharedMemoryPool::allocateForBorrower(*first, 65536)) << "never lent";
  ASSERT_TRUE(peer->lend(first->data(), 1));
  const auto* lent = first->data();
  first.reset();  // the loan ended with the answer; the region is the peer's now

  auto next = general.allocate(65536);
  ASSERT_TRUE(next);
  { auto loan = peer->lend(next->data(), 1); ASSERT_TRUE(loan); }
  auto following = SharedMemoryPool::allocateForBorrower(*next, 65536, SharedMemoryPool::Contents::overwritten);
  ASSERT_TRUE(following);
  EXPECT_EQ(following->data(), lent) << "the peer's own region, reused";
  EXPECT_EQ(peer->statistics().regionsReused, 1u);
  SharedMemoryPool other;
  EXPECT_FALSE(other.lend(following->data(), 1)) << "the peer has its memfd: it is lent to no one else";
  EXPECT_TRUE(peer->lend(following->data(), 1)) << "but to the same peer again";

  peer.reset();
  EXPECT_FALSE(SharedMemoryPool::allocateForBorrower(*next, 65536)) << "the peer's pool is gone";
}

TEST(SharedMemoryLending, OnlyHeldMemoryOfARegisteredRegionCanBeLent) {
  SharedMemoryPool general, peer;
  std::vector<std::byte> heap(4096);
  EXPECT_FALSE(peer.lend(heap.data(), heap.size()));

  const std::byte* released = nullptr;
  {
    auto buffer = general.allocate(4096);
    ASSERT_TRUE(buffer);
    released = buffer->data();
  }
  ASSERT_TRUE(SharedMemoryRegistry::find(released, 1)) << "cached for reuse";
  EXPECT_FALSE(peer.lend(released, 1)) << "nobody holds it";

  // Memory registered by its owner is lent as it is: the owner decides on reuse.
  SharedMemoryRegistry::add(heap.data(), heap.size(), 7, 0);
  auto loan = peer.lend(heap.data() + 8, 8);
  ASSERT_TRUE(loan);
  EXPECT_EQ(loan->reference().fd, 7);
  SharedMemoryRegistry::remove(heap.data());
}

// A peer process that got a region's memfd, as a hostile one would use it:
// whether it could change the file's size.
bool peerCanResize(int fd, off_t size) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::ftruncate(fd, size) == 0 ? 1 : 0);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return true;
  return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

TEST(SharedMemoryPool, APeerCannotResizeARegion) {
  SharedMemoryPool pool;
  auto buffer = pool.allocate(100000);
  ASSERT_TRUE(buffer);
  const int fd = buffer->reference().fd;
  for (off_t size : {off_t{0}, off_t{4096}, static_cast<off_t>(buffer->capacity()) * 2})
    EXPECT_FALSE(peerCanResize(fd, size)) << size;
  // Had the peer shrunk it, this would fault.
  std::memset(buffer->data(), 1, buffer->capacity());
}

}  // namespace
}  // namespace quarn::memory
