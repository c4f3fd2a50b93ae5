/*
 * Checks the containers that carry message bytes: single memory regions, a sequence of regions
 * read as one run of bytes, and an array with one element placed in front. Much of it is about
 * sharing, so tests compare addresses as well as contents to show that slices and wrapped buffers
 * refer to the original memory. The rest covers when memory is released and what happens on empty,
 * out-of-range or failing input.
 */
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fsmodule/channel/discontiguous_data.h"
#include "fsmodule/channel/prefixed_array.h"
#include "fsmodule/channel/raw_data.h"
#include "fsmodule/channel/tests/test_bytes.h"
#include "platform/memory/shared_memory.h"

namespace quarn::channel {
namespace {

using foundation::ByteRange;
using testing::patternRegion;

// Lists the size of each region, which shows where a slice was cut; the total count alone would
// not.
std::vector<std::int64_t> counts(const DiscontiguousData& data) {
  std::vector<std::int64_t> out;
  for (const auto& region : data.regions()) out.push_back(region->count());
  return out;
}

TEST(DiscontiguousData, DropsEmptyRegions) {
  DiscontiguousData data{patternRegion(0), patternRegion(10)};
  EXPECT_EQ(data.regions().size(), 1u);
  EXPECT_EQ(data.count(), 10);
  data.append(patternRegion(0));
  data.append(RawData::privateBuffer({}, RawData::Deallocator::none()));
  EXPECT_EQ(data.regions().size(), 1u);
  DiscontiguousData empty;
  // The closure is still called when there is no data, with a null pointer and size 0.
  empty.withUnsafeBytes([](ByteView bytes) {
    EXPECT_EQ(bytes.data(), nullptr);
    EXPECT_EQ(bytes.size(), 0u);
  });
}

TEST(DiscontiguousData, SlicesShareRegions) {
  const DiscontiguousData data{patternRegion(16), patternRegion(100, 16)};
  struct Case {
    ByteRange range;
    std::vector<std::int64_t> counts;
  } cases[] = {{{16, 116}, {100}}, {{10, 30}, {6, 14}}, {{10, 10}, {}}, {{0, 116}, {16, 100}}, {{15, 17}, {1, 1}}};
  const auto whole = testing::bytesOf(data);
  // Range 10..30 over regions of 16 and 100 bytes takes the last 6 of the first and 14 of the
  // second. Range 16..116 begins on the boundary and must not leave an empty region in front.
  for (const auto& c : cases) {
    auto slice = data[c.range];
    EXPECT_EQ(counts(slice), c.counts) << c.range.lowerBound << ".." << c.range.upperBound;
    auto bytes = testing::bytesOf(slice);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin() + c.range.lowerBound));
  }
  // The middle of three regions is the source's very region object.
  const DiscontiguousData three{patternRegion(4), patternRegion(4), patternRegion(4)};
  auto middle = three[ByteRange{2, 10}];
  EXPECT_EQ(counts(middle), (std::vector<std::int64_t>{2, 4, 2}));
  EXPECT_EQ(middle.regions()[1], three.regions()[1]);
}

TEST(DiscontiguousData, SliceOfSliceReferencesTheUnderlyingRegion) {
  const DiscontiguousData data{patternRegion(100)};
  // The inner range counts from the start of the outer slice, so 0..8 after from(16) is 16..24 of
  // the original.
  auto inner = data.from(16)[ByteRange{0, 8}];
  auto bytes = testing::bytesOf(inner);
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], std::byte{16});
  EXPECT_EQ(bytes[7], std::byte{23});
  // Same memory, not a copy: the view points into the original region.
  EXPECT_EQ(inner.regions()[0]->bytes().data(), data.regions()[0]->bytes().data() + 16);
}

TEST(DiscontiguousData, ReadsValuesAcrossRegions) {
  const DiscontiguousData split{patternRegion(12), patternRegion(20, 12)};
  const DiscontiguousData whole{patternRegion(32)};
  struct Pair {
    std::uint64_t a, b;
  };
  // The pair covers bytes 8 to 24 and the first region ends at 12, so its first field straddles
  // the boundary and has to be put together from both.
  auto fromSplit = split.value<Pair>(8);
  auto fromWhole = whole.value<Pair>(8);
  EXPECT_EQ(fromSplit.a, fromWhole.a);
  EXPECT_EQ(fromSplit.b, fromWhole.b);
}

TEST(DiscontiguousDataDeathTest, OutOfRangeStops) {
  const DiscontiguousData data{patternRegion(12), patternRegion(20)};
  struct Pair {
    std::uint64_t a, b;
  };
  // There are 32 bytes in all: a 16-byte pair at 20 would end at 36, and the range below ends at
  // 40.
  EXPECT_DEATH(data.value<Pair>(20), "QNChannel/DiscontiguousData:120: Fatal error");
  EXPECT_DEATH(data[(ByteRange{5, 40})], "QNChannel/DiscontiguousData:120: Fatal error");
  DiscontiguousData foreign;
  EXPECT_DEATH(foreign.appendBuffer(ByteView{}, {}), "QNChannel/DiscontiguousData:160: Fatal error");
}

TEST(DiscontiguousData, ForeignBuffersAndBytes) {
  static const std::byte kBytes[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  int released = 0;
  {
    DiscontiguousData data;
    data.appendBuffer(ByteView{kBytes, 4}, [&] { ++released; });
    data.appendBytes(3, true, [](MutableByteView out) { out[1] = std::byte{9}; });
    // A closure that throws must leave nothing behind: the count stays at 4 + 3 = 7.
    EXPECT_THROW(data.appendBytes(3, true, [](MutableByteView) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(data.count(), 7);
    // Index 5 is the second of the appended bytes, after the 4 wrapped ones.
    EXPECT_EQ(testing::bytesOf(data)[5], std::byte{9});
    EXPECT_EQ(data.regions()[0]->bytes().data(), kBytes);  // wrapped, not copied
  }
  EXPECT_EQ(released, 1);
}

TEST(RawData, DeallocatorsRunOnceOrNever) {
  int calls = 0;
  {
    std::byte memory[8];
    auto data = RawData::privateBuffer(MutableByteView{memory, 8},
                                       RawData::Deallocator::custom([&](MutableByteView b) {
                                         EXPECT_EQ(b.size(), 8u);
                                         ++calls;
                                       }));
    // Both handles share one buffer, so the deallocator runs once, when the last of them goes, and
    // not once for each.
    auto copy = data;
  }
  EXPECT_EQ(calls, 1);
  RawData::privateBuffer({}, RawData::Deallocator::none());
  RawData::privateBuffer({}, RawData::Deallocator::free());
}

TEST(RawData, ShareableBuffersAreZeroedPooledMemory) {
  auto data = RawData::makeShareable(65536, [](MutableByteView buffer) {
    for (auto b : buffer) ASSERT_EQ(b, std::byte{0});
    buffer[0] = std::byte{7};
  });
  ASSERT_TRUE(data);
  EXPECT_EQ(data->count(), 65536);
  EXPECT_EQ(data->sharing(), RawData::Sharing::shareable);
  // Shareable memory can be found in the registry by its address, while the private buffer below
  // cannot.
  EXPECT_TRUE(memory::SharedMemoryRegistry::find(data->bytes().data(), 65536));
  auto privateData = RawData::makePrivate(100);
  EXPECT_EQ(privateData->sharing(), RawData::Sharing::privateMemory);
  EXPECT_FALSE(memory::SharedMemoryRegistry::find(privateData->bytes().data(), 100));
  EXPECT_THROW(RawData::makeShareable(10, [](MutableByteView) { throw std::runtime_error("init"); }),
               std::runtime_error);
}

TEST(PrefixedArray, PrefixComesFirst) {
  const std::vector<char> none, two{'a', 'b'};
  const char prefix = 'p';
  PrefixedArray<char> single(prefix, none), three(prefix, two);
  EXPECT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0], 'p');
  std::string joined;
  // Iteration must pass from the prefix to the array's own elements without a gap or a repeat.
  for (char c : three) joined += c;
  EXPECT_EQ(joined, "pab");
}

}  // namespace
}  // namespace quarn::channel
