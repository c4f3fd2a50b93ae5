// Records, enumerations and platform values through the serialisation
// interface, checked on the JSON format (exact text and the way back).

#include <gtest/gtest.h>

#include "foundation/coding/json_coder.h"

namespace quarn::coding {
namespace {

// Inner is both nested in Everything and decoded alone by the error tests. Its fields are not
// optional, so a missing or null label is an error, and the 16-bit ports give those tests a narrow
// range to overrun.
struct Inner {
  std::string label;
  std::vector<std::uint16_t> ports;
  QN_CODABLE(Inner, label, ports)
  friend bool operator==(const Inner&, const Inner&) = default;
};

enum class Mode { show, stream };
// The enumerator's own name is the wire value, so Mode::stream travels as "stream" and renaming an
// enumerator changes the format.
QN_CODABLE_STRING_ENUM(Mode, show, stream)
enum class Level : std::int32_t { low = 1, high = 7 };
// The values leave a gap between 1 and 7: with int32_t as the underlying type, 5 is a legal Level
// that names no case, which the error test both decodes and encodes.
QN_CODABLE_INTEGER_ENUM(Level, low, high)

struct Everything {
  bool flag = false;
  std::string text;
  double ratio = 0;
  float small = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // Left unset by the round-trip test, so its key must be absent from the expected text. An empty
  // optional field is dropped, unlike an empty element of holes.
  std::optional<std::string> missing;
  std::optional<Inner> inner;
  // An empty element is written as null, because dropping it would shift the later ones: {1,
  // nullopt, 3} becomes [1,null,3].
  std::vector<std::optional<std::int32_t>> holes;
  quarn::UUID id;
  // URL has no default constructor, so Everything{} compiles only with an initialiser here.
  quarn::URL link = *quarn::URL::parse("https://example.invalid/a/b");
  quarn::Data blob;
  Mode mode = Mode::show;
  Level level = Level::low;
  std::map<std::string, std::int32_t> counts;
  QN_CODABLE(Everything, flag, text, ratio, small, i8, i16, i32, i64, u8, u16, u32, u64, missing, inner, holes, id,
             link, blob, mode, level, counts)
  friend bool operator==(const Everything&, const Everything&) = default;
};

// This case has no payload and encodes as its name over an empty object. loadFailed carries one
// unnamed value, which goes under the key _0.
QN_CODABLE_EMPTY_CASE(bundleVersionLookupFailed)
QN_CODABLE_CODE_CASE(loadFailed)
struct Loaded {
  std::string identifier;
  std::string version;
  // The wire key is given separately because it differs from the type name; the listed fields
  // become the keys of the object beneath it.
  QN_CODABLE_CASE(Loaded, "loaded", identifier, version)
  friend bool operator==(const Loaded&, const Loaded&) = default;
};
using Failure = std::variant<bundleVersionLookupFailed, loadFailed, Loaded>;

// A wire key that cannot be a C++ name.
struct Options {
  bool isDefault = false;
  static constexpr std::string_view codingName = "Options";
  // Pairs the key with a pointer to member, so the name isDefault never reaches the wire.
  static auto codingFields() { return std::tuple{field("default", &Options::isDefault)}; }
};

const JSONEncoder encoder;
const JSONDecoder decoder;

TEST(Codable, RecordWritesEveryKindOfFieldInDeclarationOrderAndReadsItBack) {
  Everything value;
  value.flag = true;
  value.text = "a/b \"c\"\n";
  value.ratio = 0.5;
  value.small = 1.5f;
  value.i8 = -128;
  // Each signed value from here on is too low for the next narrower type: -300 does not fit in 8
  // bits nor -70000 in 16, so a field sent through the wrong width would fail.
  value.i16 = -300;
  value.i32 = -70000;
  value.i64 = std::numeric_limits<std::int64_t>::min();
  value.u8 = 255;
  value.u16 = 65535;
  value.u32 = 4000000000u;
  // A double cannot hold every integer above 2^53, so this maximum would come out changed if it
  // passed through floating point.
  value.u64 = std::numeric_limits<std::uint64_t>::max();
  value.inner = Inner{"x", {1, 2}};
  value.holes = {1, std::nullopt, 3};
  // Given in lower case and expected in upper case, the form uuidString writes.
  value.id = *quarn::UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  // Three bytes make four Base64 characters without padding: 00 FF 10 splits into the six-bit
  // values 0, 15, 60 and 16, written AP8Q.
  value.blob = quarn::Data{{0x00, 0xFF, 0x10}};
  value.mode = Mode::stream;
  value.level = Level::high;
  value.counts = {{"a", 1}, {"b", 2}};

  const std::string text = encoder.encode(value);
  // Comparing the exact text fixes key order, the escaped solidus and the lack of whitespace,
  // which a round trip alone would miss.
  EXPECT_EQ(text,
            R"({"flag":true,"text":"a\/b \"c\"\n","ratio":0.5,"small":1.5,"i8":-128,"i16":-300,"i32":-70000,)"
            R"("i64":-9223372036854775808,"u8":255,"u16":65535,"u32":4000000000,"u64":18446744073709551615,)"
            R"("inner":{"label":"x","ports":[1,2]},"holes":[1,null,3],"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
            R"("link":"https:\/\/example.invalid\/a\/b","blob":"AP8Q","mode":"stream","level":7,"counts":{"a":1,"b":2}})");
  // The defaulted operator== compares all fields, so the unset optional and the null element must
  // come back too.
  EXPECT_EQ(decoder.decode<Everything>(text), value);
}

TEST(Codable, EnumerationWithAssociatedValuesIsOneKeyNamedAfterItsCase) {
  struct Case {
    Failure value;
    std::string text;
  };
  // Each row goes both ways. On decoding, the single key picks the variant alternative and its
  // object supplies the payload, so {"loadFailed":{"_0":-5}} gives loadFailed holding -5.
  const Case cases[] = {
      {bundleVersionLookupFailed{}, R"({"bundleVersionLookupFailed":{}})"},
      {loadFailed{-5}, R"({"loadFailed":{"_0":-5}})"},
      {Loaded{"kx.quarn", "1.2"}, R"({"loaded":{"identifier":"kx.quarn","version":"1.2"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder.encode(c.value), c.text);
    EXPECT_EQ(decoder.decode<Failure>(c.text), c.value) << c.text;
  }
}

TEST(Codable, HandWrittenKeysAndOptionalsAtTheTopLevel) {
  EXPECT_EQ(encoder.encode(Options{true}), R"({"default":true})");
  EXPECT_TRUE(decoder.decode<Options>(R"({"default":true})").isDefault);
  // With no enclosing record there is no key to drop, so an empty optional has to be written as
  // null.
  EXPECT_EQ(encoder.encode(std::optional<int>()), "null");
  EXPECT_EQ(decoder.decode<std::optional<int>>("null"), std::nullopt);
  EXPECT_EQ(decoder.decode<std::optional<int>>(" 4 "), 4);
  // Absent and null optional fields both read back as empty.
  EXPECT_EQ(decoder.decode<Inner>(R"({"label":"y","ports":[],"extra":1})"), (Inner{"y", {}}));
  // Everything{} leaves missing and inner empty, so this decodes a text without their keys.
  auto partial = decoder.decode<Everything>(encoder.encode(Everything{}));
  EXPECT_FALSE(partial.missing.has_value());
}

TEST(Codable, DecodingErrorsNameKindPathAndCause) {
  struct Case {
    const char* text;
    DecodingError::Kind kind;
    std::string path;
    std::string debug;
  };
  using K = DecodingError::Kind;
  // The rows cover an absent key, null, a wrong type, numbers that do not fit and wrong
  // containers. A missing key is reported at the path of its container, here empty, while a bad
  // element adds its index: 70000 exceeds 65535 at position 1, giving "ports.Index 1".
  const Case cases[] = {
      {R"({"ports":[]})", K::keyNotFound, "", R"(Coding key CodingKeys(stringValue: "label", intValue: nil) not found)"},
      {R"({"label":null,"ports":[]})", K::valueNotFound, "label", "Expected String value but found null instead."},
      {R"({"label":1,"ports":[]})", K::typeMismatch, "label", "Expected to decode String but found a number instead."},
      {R"({"label":"a","ports":[1,70000]})", K::dataCorrupted, "ports.Index 1",
       "Parsed JSON number <70000> does not fit in UInt16."},
      {R"({"label":"a","ports":[-1]})", K::dataCorrupted, "ports.Index 0", "Parsed JSON number <-1> does not fit in UInt16."},
      {R"({"label":"a","ports":[1.5]})", K::dataCorrupted, "ports.Index 0", "Parsed JSON number <1.5> does not fit in UInt16."},
      {R"({"label":"a","ports":{}})", K::typeMismatch, "ports", "Expected to decode Array<Any> but found a dictionary instead."},
      {R"([])", K::typeMismatch, "", "Expected to decode Dictionary<String, Any> but found an array instead."},
  };
  for (const auto& c : cases) {
    try {
      // This has to throw; reaching the next statement fails the row but lets the remaining rows
      // run.
      decoder.decode<Inner>(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
      EXPECT_EQ(pathDescription(error.codingPath()), c.path) << c.text;
      EXPECT_EQ(error.debugDescription(), c.debug) << c.text;
    }
  }
}

TEST(Codable, EnumerationAndValueErrors) {
  struct Case {
    const char* text;
    // The decoded type differs between rows, so each carries its own call, and text is only a
    // label for failure messages.
    std::function<void()> decode;
    DecodingError::Kind kind;
    std::string debug;
  };
  using K = DecodingError::Kind;
  // An enumeration with associated values needs exactly one key, so none and two give the same
  // error. The later rows mix valid JSON holding an unacceptable value with text that is not JSON
  // and a type with no scalar form.
  const Case cases[] = {
      {"{}", [] { decoder.decode<Failure>("{}"); }, K::typeMismatch, "Invalid number of keys found, expected one."},
      {"two", [] { decoder.decode<Failure>(R"({"loadFailed":{"_0":1},"loaded":{}})"); }, K::typeMismatch,
       "Invalid number of keys found, expected one."},
      {"payload", [] { decoder.decode<Failure>(R"({"loadFailed":{}})"); }, K::keyNotFound,
       R"(Coding key CodingKeys(stringValue: "_0", intValue: nil) not found)"},
      {"mode", [] { decoder.decode<Mode>(R"("walk")"); }, K::dataCorrupted, "Cannot initialize Value from invalid String value walk"},
      // Another process's raw value that names no case.
      {"level between cases", [] { decoder.decode<Level>("5"); }, K::dataCorrupted,
       "Cannot initialize Value from invalid Int32 value 5"},
      {"uuid", [] { decoder.decode<quarn::UUID>(R"("1234")"); }, K::dataCorrupted,
       "Attempted to decode UUID from invalid UUID string."},
      {"url", [] { decoder.decode<quarn::URL>(R"("a b")"); }, K::dataCorrupted, "Invalid URL string."},
      {"data", [] { decoder.decode<quarn::Data>(R"("A")"); }, K::dataCorrupted, "Encountered Data is not valid Base64."},
      {"json", [] { decoder.decode<int>("x{}"); }, K::dataCorrupted, ""},
      {"int128", [] { decoder.decode<__int128>("1"); }, K::typeMismatch, "Int128 values cannot be decoded"},
  };
  for (const auto& c : cases) {
    try {
      c.decode();
      ADD_FAILURE() << c.text << " decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
      // An empty debug leaves the message unchecked, as in the malformed JSON row; the kind is
      // still compared.
      if (!c.debug.empty()) {
        EXPECT_EQ(error.debugDescription(), c.debug) << c.text;
      }
    }
  }
  // Writing is as strict as reading: 5 fits the underlying type but matches neither 1 nor 7.
  EXPECT_THROW(encoder.encode(static_cast<Level>(5)), EncodingError) << "nor is such a value written";
}

// A value with its own encode step, to show container rules.
struct Custom {
  // Selects the container behaviour that encode exercises. The value 3 matches no branch, so the
  // encoder is never asked for a container.
  int mode = 0;
  void encode(Encoder& e) const {
    if (mode == 0) {
      auto c = e.container(KeySet("Custom", {"a", "b"}));
      c->encode(1, "a");
      c->encode(2, "b");
      c->encode(3, "a");  // replaces the first value in place
    } else if (mode == 1) {
      auto c = e.container(KeySet("Custom", {"a"}));
      auto nested = c->nestedUnkeyedContainer("a");
      nested->encode(true);  // written after creation, still part of the result
      EXPECT_EQ(pathDescription(nested->codingPath()), "a");
    } else if (mode == 2) {
      // Asking for this container commits to one value, so leaving it empty is an error, whereas
      // asking for no container gives {}.
      e.singleValueContainer();  // and nothing written
    }
  }
  static Custom decode(Decoder&) { return {}; }
};

TEST(Codable, ContainerRulesAndEncodingErrors) {
  // Key a keeps its first position after being overwritten, so it still precedes b.
  EXPECT_EQ(encoder.encode(Custom{0}), R"({"a":3,"b":2})");
  EXPECT_EQ(encoder.encode(Custom{1}), R"({"a":[true]})");
  EXPECT_EQ(encoder.encode(Custom{3}), "{}");  // no container at all

  struct Case {
    const char* name;
    std::function<void()> encode;
    std::string debug;
    std::string path;
  };
  // In the infinity row the comma operator first runs an encode that must succeed, then the one
  // that throws under key x. The NaN inside the array is expected with an empty path.
  const Case cases[] = {
      {"empty single value", [] { encoder.encode(Custom{2}); }, "No value encoded", ""},
      {"nan", [] { encoder.encode(std::vector<double>{1, NAN}); }, "Unable to encode Double.nan directly in JSON.", ""},
      {"infinity", [] { encoder.encode(Inner{"", {}}), encoder.encode(std::map<std::string, float>{{"x", INFINITY}}); },
       "Unable to encode Float.infinity directly in JSON.", "x"},
      {"int128", [] { encoder.encode(__int128(1)); }, "Int128 values cannot be encoded", ""},
  };
  for (const auto& c : cases) {
    try {
      c.encode();
      ADD_FAILURE() << c.name << " encoded";
    } catch (const EncodingError& error) {
      EXPECT_EQ(error.debugDescription(), c.debug) << c.name;
      EXPECT_EQ(pathDescription(error.codingPath()), c.path) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::coding
