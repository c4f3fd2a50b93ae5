// Base64 and hexadecimal text of byte strings.

#include <gtest/gtest.h>

#include <array>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace quarn {
namespace {

// The cases cover empty input and each tail length: one byte ends in "==", two in "=", three in no
// padding. The bytes 0xFB 0xFF start with the digits 62 and 63, which reach '+' and '/'.
TEST(Base64, RoundTripsAndRefusesBrokenText) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFB, 0xFF}, "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::base64Encode(c.bytes), c.text);
    EXPECT_EQ(encoding::base64Decode(c.text), c.bytes);
  }
  // In order: a length that is no multiple of four, padding in the second place, a digit after
  // padding, a foreign character, and a wrong length again.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="}) EXPECT_FALSE(encoding::base64Decode(bad)) << bad;
}

TEST(Base64, TextStringsRoundTripEveryByteValue) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  EXPECT_EQ(encoding::base64DecodeToString(encoding::base64Encode(bytes)), bytes);
  EXPECT_FALSE(encoding::base64DecodeToString("Zg="));
}

TEST(Hex, LowerCaseTextAndStrictParsing) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0x7f};
  EXPECT_EQ(encoding::hex(bytes), "00ab7f");
  std::array<std::uint8_t, 3> parsed{};
  ASSERT_TRUE(encoding::parseHex("00ab7f", parsed));
  EXPECT_EQ(parsed, bytes);
  // The first two fail on their length, 5 and 8 instead of 6; the others have the right length and
  // fail on a character.
  for (const char* bad : {"00ab7", "00ab7f00", "00AB7F", "00ab7g"}) EXPECT_FALSE(encoding::parseHex(bad, parsed)) << bad;
}

}  // namespace
}  // namespace quarn
