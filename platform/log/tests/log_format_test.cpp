/*
 * Checks the text that format() makes: first a table of conversions and mismatched arguments, then
 * the cap on one long value.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/log/log_format.h"

using quarn::log::format;

namespace {
// Has no string conversion, so Arg falls through to its description() branch.
struct Described {
  std::string description() const { return "<described>"; }
};
}  // namespace

// Some rows pin less obvious results: 1.005 is stored slightly below its decimal value and so
// rounds to 1.00, a conversion without an argument prints <missing>, and text given to %d prints
// as text.
TEST(LogFormat, RendersEachConversion) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {format("plain"), "plain"},
      {format("%s and %@", "name", std::string("object")), "name and object"},
      {format("%d/%i/%u", -5, 7, 42u), "-5/7/42"},
      {format("%lld %llu", -9'000'000'000'000LL, 18'446'744'073'709'551'615ULL), "-9000000000000 18446744073709551615"},
      {format("%x %X %#x %08x", 255, 255, 255, 0xbeefu), "ff FF 0xff 0000beef"},
      {format("%zu %ld %hhd", size_t{3}, 4L, 5), "3 4 5"},
      {format("%.2f", 1.005), "1.00"},
      {format("%{public}s=%{private}@", "k", "v"), "k=v"},
      {format("100%%"), "100%"},
      {format("%@", std::runtime_error("boom")), "boom"},
      {format("%@", Described{}), "<described>"},
      {format("%d", true), "1"},
      {format("%5s|%-3d|", "ab", 7), "   ab|7  |"},
      {format("%s %s", "only"), "only <missing>"},
      {format("%d", "text-for-number"), "text-for-number"},
      {format("%s", 17), "17"},
      {format("trailing %"), "trailing %"},
      {format("%s", std::string(300, 'x')), std::string(300, 'x')},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// A peer's text is logged as sent: past the cap only its start stays, with
// how much was cut, and never half a character.
TEST(LogFormat, AValueLongerThanTheCapKeepsItsStartAndSaysWhatWasCut) {
  using quarn::log::maximumValueLength;
  const std::string huge(std::size_t{1} << 20, 'x');
  // Here 1048576 - 4096 = 1044480 bytes are reported as cut.
  EXPECT_EQ(format("Unsupported backend: %s", huge),
            "Unsupported backend: " + std::string(maximumValueLength, 'x') + "...[" +
                std::to_string(huge.size() - maximumValueLength) + " more bytes]");
  // An exception's what() passes through the same cap, so both results have equal length.
  EXPECT_EQ(format("%@", std::runtime_error(huge)).size(), format("%s", huge).size());
  // A value of exactly 4096 bytes is still whole.
  const std::string exact(maximumValueLength, 'y');
  EXPECT_EQ(format("%s", exact), exact);
  // "é" is two bytes; the cut falls inside the last one that would fit.
  std::string accented(maximumValueLength - 1, 'a');
  // The value is 4095 + 16 = 4111 bytes. Cutting at 4096 would split the first é, so 4095 bytes
  // stay and all 16 accented bytes count as cut.
  for (int i = 0; i < 8; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(format("%s", accented), std::string(maximumValueLength - 1, 'a') + "...[16 more bytes]");
}
