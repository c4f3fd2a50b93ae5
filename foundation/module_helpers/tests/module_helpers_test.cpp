/*
 * Checks bit masks, ranges, in-place updates, anonymous mappings and byte copies on small fixed
 * inputs. The tests share no state, so they can run in any order. Edge inputs such as a zero mask,
 * a zero count or a null source sit beside ordinary ones, and range misuse is checked by expecting
 * the process to die.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "foundation/module_helpers/anonymous_mapping.h"
#include "foundation/module_helpers/bit_mask.h"
#include "foundation/module_helpers/byte_range.h"
#include "foundation/module_helpers/value_update.h"

namespace quarn::foundation {
namespace {

enum class Flags : std::uint32_t { a = 1, b = 2, c = 4 };
struct Options {
  std::uint16_t rawValue;
};

TEST(BitMask, ContainsAndLacks) {
  struct Case {
    std::uint32_t left, right;
    bool contains;
  } cases[] = {{0b1011, 0b0011, true}, {0b1001, 0b0011, false}, {0b1001, 0, true}, {0, 0, true}, {0, 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(containsBits(c.left, c.right), c.contains) << c.left << " " << c.right;
    EXPECT_EQ(lacksSomeBits(c.left, c.right), !c.contains);
    // The underlying type is fixed, so a value with no enumerator, such as 0b1011, is still a
    // valid Flags.
    EXPECT_EQ(containsBits(Flags(c.left), Flags(c.right)), c.contains);
    EXPECT_EQ(containsBits(Options{std::uint16_t(c.left)}, Options{std::uint16_t(c.right)}), c.contains);
  }
  EXPECT_TRUE(isIntersecting(Options{0b011}, Options{0b110}));  // {a, b} and {b, c}
  EXPECT_FALSE(isIntersecting(Options{0b011}, Options{0b100}));
  // Empty sets share no bit, although containsBits(0, 0) is true.
  EXPECT_FALSE(isIntersecting(Options{0}, Options{0}));
}

TEST(ByteRange, FromStartAndCount) {
  EXPECT_EQ(rangeFrom(5, 3), (ByteRange{5, 8}));
  EXPECT_TRUE(rangeFrom(5, 0).empty());
  EXPECT_EQ(rangeFrom(5, 0).lowerBound, 5);
}

TEST(ByteRangeDeathTest, NegativeCountOrOverflowStops) {
  // The number in the pattern is the one passed to fatalError, so it tells the negative-count
  // check (14) from the overflow check (15).
  EXPECT_DEATH(rangeFrom(5, -1), "QNFoundation/Range:14: Fatal error");
  EXPECT_DEATH(rangeFrom(INT64_MAX, 1), "QNFoundation/Range:15: Fatal error");
}

TEST(ValueUpdate, ReturnsTheUpdatedValueOrPassesTheFailure) {
  auto value = with(std::string("ab"), [](std::string& s) { s += "c"; });
  EXPECT_EQ(value, "abc");
  EXPECT_THROW(with(std::string("ab"), [](std::string&) { throw std::runtime_error("no"); }), std::runtime_error);
  int target = 1;
  // withPointer works on target itself, while with changes its own parameter and loses it on a
  // throw.
  EXPECT_THROW(withPointer(&target,
                           [](int& v) {
                             v = 2;
                             throw std::runtime_error("late");
                           }),
               std::runtime_error);
  EXPECT_EQ(target, 2);  // changes before the failure stay
}

TEST(AnonymousMapping, MapsZeroedPagesOrNothing) {
  auto buffer = mapBuffer(10000, MapOptions::privateMapping);
  ASSERT_EQ(buffer.size(), 10000u);
  // Index 9999 is the last byte of the requested length.
  EXPECT_EQ(buffer[9999], std::byte{0});
  buffer[0] = std::byte{1};
  unmapBuffer(buffer);
  EXPECT_TRUE(mapBuffer(0, MapOptions::sharable).empty());
  EXPECT_EQ(mapAddress(0, MapOptions::sharable), nullptr);
  unmapBuffer({});  // a null start does nothing
  EXPECT_EQ((MapOptions::sharable | MapOptions::privateMapping).rawValue, 3);
}

TEST(CopyBytes, CopiesOrGivesEmpty) {
  EXPECT_TRUE(copyBytes(nullptr, 5).empty());
  auto* source = new char[3]{'x', 'y', 'z'};
  auto copy = copyBytes(source, 3);
  // Freed before the copy is read, so the copy must hold its own bytes.
  delete[] source;
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[2], std::byte{'z'});
}

}  // namespace
}  // namespace quarn::foundation
