/*
 * Checks that a mutable file buffer gets zeroed, shareable memory of the asked length, and that
 * this memory is taken once, on first use.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/fskit/file_data_buffer.h"

using namespace quarn::fskit;

TEST(FSMutableFileDataBuffer, IsShareableMemory) {
  for (std::size_t length : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    FSMutableFileDataBuffer buffer(length);
    ASSERT_EQ(buffer.length(), length);
    // Has to precede the `memset`: it shows that the last byte is reachable and starts as zero.
    EXPECT_EQ(buffer.span()[length - 1], std::byte{0});
    std::memset(buffer.mutableBytes(), 0x5a, length);
    auto reference = quarn::memory::SharedMemoryRegistry::find(buffer.bytes(), length);
    ASSERT_TRUE(reference) << length;
    EXPECT_GE(reference->fd, 0);
  }
  FSMutableFileDataBuffer empty(0);
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_TRUE(empty.span().empty());
}

TEST(FSMutableFileDataBuffer, TakesItsMemoryOnceFromThePoolOfItsFirstUser) {
  quarn::memory::SharedMemoryPool pool;
  FSMutableFileDataBuffer buffer(4096);
  // Must come before `span(pool)`, since asking for `bytes()` alone takes no memory.
  EXPECT_EQ(buffer.bytes(), nullptr) << "nothing taken before it is used";
  const auto memory = buffer.span(pool);
  ASSERT_EQ(memory.size(), 4096u);
  EXPECT_EQ(pool.statistics().regionsCreated, 1u);
  EXPECT_EQ(buffer.span(pool).data(), memory.data());
  EXPECT_EQ(buffer.mutableBytes(), memory.data());
  EXPECT_EQ(buffer.bytes(), memory.data());
  // Still one region after three more accesses, so they reused the first.
  EXPECT_EQ(pool.statistics().regionsCreated, 1u);
}
