// Number and string forms of the JSON coder.

#include <gtest/gtest.h>

#include "foundation/coding/json_coder.h"

namespace quarn::coding {
namespace {

TEST(JSONCoder, NumbersUseTheShortestFormAndIntegralDoublesHaveNoFraction) {
  const JSONEncoder encoder;
  struct Case {
    double value;
    const char* text;
  };
  // Each text is the shortest that reads back as the same double, so 1e20 takes an exponent
  // instead of 21 digits, and exponents have a sign and at least two digits.
  const Case cases[] = {{1.0, "1"}, {-0.0, "-0"}, {0.1, "0.1"}, {1e20, "1e+20"}, {123456.5, "123456.5"}, {-2.5e-7, "-2.5e-07"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encoder.encode(c.value), c.text) << c.value;
    EXPECT_EQ(JSONDecoder().decode<double>(c.text), c.value) << c.text;
  }
  // The float must be formatted at its own precision; widened to double first, it would print as
  // 0.10000000149011612.
  EXPECT_EQ(encoder.encode(0.1f), "0.1");
}

TEST(JSONCoder, StringsEscapeQuotesBackslashSolidusAndControlCharacters) {
  struct Case {
    std::string value;
    const char* text;
  };
  const Case cases[] = {{"a/b", R"("a\/b")"},
                        {"q\"\\", R"("q\"\\")"},
                        {std::string("\x01\b\f\n\r\t", 6), R"("\u0001\b\f\n\r\t")"},
                        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(JSONEncoder().encode(c.value), c.text);
    EXPECT_EQ(JSONDecoder().decode<std::string>(c.text), c.value);
  }
}

TEST(JSONCoder, IntegersAreRangeCheckedAndFloatsMustFit) {
  const JSONDecoder decoder;
  EXPECT_EQ(decoder.decode<std::int8_t>("-128"), -128);
  EXPECT_EQ(decoder.decode<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // A fraction of zero is still an integer, whereas 1.5 would be refused.
  EXPECT_EQ(decoder.decode<std::int32_t>("2.0"), 2);
  EXPECT_THROW(decoder.decode<std::int8_t>("128"), DecodingError);
  // One above the int64_t maximum. The float below fails likewise, since 1e39 exceeds the largest
  // float, about 3.4e38.
  EXPECT_THROW(decoder.decode<std::int64_t>("9223372036854775808"), DecodingError);
  EXPECT_THROW(decoder.decode<float>("1e39"), DecodingError);
  EXPECT_THROW(decoder.decode<bool>("1"), DecodingError);
  EXPECT_THROW(decoder.decode<double>("2E621"), DecodingError);  // beyond any double: refused, not a crash
}

}  // namespace
}  // namespace quarn::coding
