#include <sys/mman.h>

#include <cstring>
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

}  // namespace
}  // namespace quarn::memory
