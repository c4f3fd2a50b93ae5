// The record encoder and decoder: the wire rule for each kind of value, the
// strict reading back with its error texts, and raw objects inside records.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/coding/json_coder.h"
#include "platform/xpc/connection.h"
#include "xpc/xpc_codable_wrapper.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_encoder.h"
#include "xpc/tests/wire_objects.h"
#include "xpc/xpc_method.h"

namespace quarn::qnxpc {
namespace {

using coding::DecodingError;
using coding::EncodingError;
using xpc::Object;
using testing::dict;
using testing::same;

// One required and one optional field, so the tests can tell a missing key that is an error from
// one that is not.
struct Point {
  std::int32_t x = 0;
  std::optional<std::string> label;
  QN_CODABLE(Point, x, label)
  friend bool operator==(const Point&, const Point&) = default;
};

struct Empty {
  QN_CODABLE(Empty)
};

// A case without a payload and one with an integer code, which travels under the key "_0".
QN_CODABLE_EMPTY_CASE(nothingHere)
QN_CODABLE_CODE_CASE(loadFailed)
using Failure = std::variant<nothingHere, loadFailed>;



// Decodes `object` as T and returns the error, so a test can check its kind and text. If decoding
// succeeds, the test is marked failed but goes on with a placeholder error; exceptions of other
// types pass through to the test.
template <class T>
DecodingError decodingFailure(const Object& object) {
  try {
    XPCDecoder().decode<T>(object);
  } catch (const DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "decoding succeeded: " << object.description();
  return DecodingError::dataCorrupted({}, "none");
}

// Signedness, not width, picks the integer type: int8 and long both become int64, uint8 and size_t
// both uint64. A float is widened to the one floating-point type.
TEST(XPCEncoder, ScalarsTakeTheirOneXPCType) {
  EXPECT_TRUE(same(XPCEncoder().encode(std::int8_t(-1)), Object::int64(-1)));
  EXPECT_TRUE(same(XPCEncoder().encode(std::uint8_t(255)), Object::uint64(255)));
  EXPECT_TRUE(same(XPCEncoder().encode(long(-7)), Object::int64(-7)));
  EXPECT_TRUE(same(XPCEncoder().encode(std::size_t(7)), Object::uint64(7)));
  EXPECT_TRUE(same(XPCEncoder().encode(true), Object::boolean(true)));
  EXPECT_TRUE(same(XPCEncoder().encode(1.5f), Object::real(1.5)));
  // The explicit length 5 puts the NUL inside the std::string. The encoded string ends at that
  // NUL, so "cd" is lost.
  EXPECT_TRUE(same(XPCEncoder().encode(std::string("ab\0cd", 5)), Object::string("ab")));
}

// A NaN is quiet when the top bit of its fraction is set (0x00400000 in a float,
// 0x0008000000000000 in a double). The three patterns in the loop have it clear, and all must
// become the same signalling double: sign and payload are dropped, so 0xFF812345 comes out
// positive.
TEST(XPCEncoder, FloatsWidenExceptSignallingNaNs) {
  const double signalling = std::bit_cast<double>(std::uint64_t{0x7FF4000000000000});
  for (std::uint32_t bits : {0x7F800001u, 0xFF812345u, 0x7FA00000u}) {
    EXPECT_TRUE(same(XPCEncoder().encode(std::bit_cast<float>(bits)), Object::real(signalling))) << std::hex << bits;
  }
  // For a quiet NaN only the quiet bit is checked; the rest of its payload is left open.
  const double quiet = XPCEncoder().encode(std::bit_cast<float>(0x7FC00001u)).doubleValue();
  EXPECT_TRUE(std::isnan(quiet));
  EXPECT_NE(std::bit_cast<std::uint64_t>(quiet) & 0x0008000000000000ull, 0u);
  EXPECT_EQ(XPCEncoder().encode(-std::numeric_limits<float>::infinity()).doubleValue(),
            -std::numeric_limits<double>::infinity());
}

// An empty optional is written in three ways: as a field its key is left out, on its own it
// becomes a null object, and inside an array it becomes a null element.
TEST(XPCEncoder, RecordsOptionalsArraysAndEnumerations) {
  EXPECT_TRUE(same(XPCEncoder().encode(Point{3, std::nullopt}), dict({{"x", Object::int64(3)}})));
  EXPECT_TRUE(same(XPCEncoder().encode(Point{3, "a"}), dict({{"x", Object::int64(3)}, {"label", Object::string("a")}})));
  EXPECT_TRUE(same(XPCEncoder().encode(Empty{}), Object::dictionary()));
  EXPECT_TRUE(same(XPCEncoder().encode(std::optional<int>()), Object::null()));

  // The null must hold its place in the array: were it left out, the 3 would move from index 2 to
  // index 1.
  auto holes = Object::array();
  holes.append(Object::int64(1));
  holes.append(Object::null());
  holes.append(Object::int64(3));
  EXPECT_TRUE(same(XPCEncoder().encode(std::vector<std::optional<std::int32_t>>{1, std::nullopt, 3}), holes));

  // An enumeration is a dictionary with one key, the name of the case, whose value is a dictionary
  // of the payload. That inner dictionary is present even when the case carries nothing.
  EXPECT_TRUE(same(XPCEncoder().encode(Failure(nothingHere{})), dict({{"nothingHere", Object::dictionary()}})));
  EXPECT_TRUE(same(XPCEncoder().encode(Failure(loadFailed{-5})),
                   dict({{"loadFailed", dict({{"_0", Object::int64(-5)}})}})));
  // The bytes not given are zero, and the text form is in upper case: 0xab, 0x01 gives "AB01"
  // followed by zeros.
  EXPECT_TRUE(same(XPCEncoder().encode(UUID(UUID::Bytes{0xab, 1})),
                   Object::string("AB010000-0000-0000-0000-000000000000")));
}

// Values written directly through the interface, for the container rules.
struct Overwrites {
  // Asking for a second container replaces the first, and within a container the last write to a
  // key wins. So "a" goes from 1 to 2 to 3, "b" goes from a nested dictionary to true, and the
  // late 9 lands in the detached dictionary. What remains is a = 3, b = true.
  void encode(coding::Encoder& encoder) const {
    static const coding::KeySet keys("Keys", {"a", "b"});
    encoder.container(keys)->encode(std::int64_t(1), "a");  // dropped with its container
    auto container = encoder.container(keys);
    container->encode(std::int64_t(2), "a");
    container->encode(std::int64_t(3), "a");
    auto nested = container->nestedContainer(keys, "b");
    container->encode(true, "b");
    nested->encode(std::int64_t(9), "a");  // written after its replacement: no effect
  }
  static Overwrites decode(coding::Decoder&) { return {}; }
};

// Asks for a container but puts no value in it, which is an error, whereas a type that asks for no
// container at all encodes as an empty dictionary.
struct WritesNothing {
  void encode(coding::Encoder& encoder) const { encoder.singleValueContainer(); }
  static WritesNothing decode(coding::Decoder&) { return {}; }
};

struct RequestsNoContainer {
  void encode(coding::Encoder&) const {}
  static RequestsNoContainer decode(coding::Decoder&) { return {}; }
};

TEST(XPCEncoder, ContainerRules) {
  EXPECT_TRUE(same(XPCEncoder().encode(Overwrites{}), dict({{"a", Object::int64(3)}, {"b", Object::boolean(true)}})));
  EXPECT_TRUE(same(XPCEncoder().encode(RequestsNoContainer{}), Object::dictionary()));
  try {
    // The inner braces are one default-made element, so the vector has size 1 and the element's
    // encode does run.
    XPCEncoder().encode(std::vector<WritesNothing>{{}});
    ADD_FAILURE() << "no error";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.debugDescription(), "No value encoded");
  }
  EXPECT_THROW(XPCEncoder().encode(__int128(1)), EncodingError);
}

// Asks for the super coder through a key set that has "a" but no "super" key, once for each
// direction.
struct SuperUser {
  void encode(coding::Encoder& encoder) const {
    static const coding::KeySet keys("Keys", {"a"});
    encoder.container(keys)->superEncoder();
  }
  static SuperUser decode(coding::Decoder& decoder) {
    static const coding::KeySet keys("Keys", {"a"});
    decoder.container(keys)->superDecoder();
    return {};
  }
};

// These errors end the process instead of throwing, so EXPECT_DEATH runs each statement in a child
// process and matches its standard error. The whole text must match, digits included.
TEST(XPCCodecDeathTest, SuperWithoutSuperKeyIsAProgrammingError) {
  EXPECT_DEATH(XPCEncoder().encode(SuperUser{}), "QNXPC/XPCKeyedEncodingContainer:131: Fatal error");
  EXPECT_DEATH(XPCDecoder().decode<SuperUser>(Object::dictionary()), "QNXPC/XPCKeyedDecodingContainer:169: Fatal error");
}

// One row of the table below. The target type is hidden inside `decode`, so rows for different
// types fit in one vector.
struct ScalarCase {
  const char* name;
  Object object;
  std::function<void(const Object&)> decode;
  std::optional<std::string> error;  // nothing: decodes
};

// Gives a function that decodes as T and drops the value: the table checks only whether decoding
// throws, and with what text.
template <class T>
std::function<void(const Object&)> as() {
  return [](const Object& object) { XPCDecoder().decode<T>(object); };
}

// The XPC type must match exactly before the range is looked at: int64 255 is refused for a uint8
// although it would fit. A double is read as a float only if nothing is lost: 0.5 passes, while
// 0.1 has no exact float and 1e39 is too large. Infinity and NaN pass too.
TEST(XPCDecoder, ScalarsAreReadStrictly) {
  const double signallingDouble = std::bit_cast<double>(std::uint64_t{0x7FF0000000000001});
  const std::vector<ScalarCase> cases = {
      {"uint8 255", Object::uint64(255), as<std::uint8_t>(), std::nullopt},
      {"uint8 256", Object::uint64(256), as<std::uint8_t>(), "UInt64 value exceeds UInt8 value range"},
      {"uint8 from int64", Object::int64(255), as<std::uint8_t>(), "Expected encoded type uint64"},
      {"int8 -128", Object::int64(-128), as<std::int8_t>(), std::nullopt},
      {"int8 -129", Object::int64(-129), as<std::int8_t>(), "Int64 value exceeds Int8 value range"},
      {"int32 2^31", Object::int64(std::int64_t(1) << 31), as<std::int32_t>(), "Int64 value exceeds Int32 value range"},
      {"uint32 2^32", Object::uint64(std::uint64_t(1) << 32), as<std::uint32_t>(), "UInt64 value exceeds UInt32 value range"},
      {"uint16 max", Object::uint64(65535), as<std::uint16_t>(), std::nullopt},
      {"int64 from uint64", Object::uint64(1), as<std::int64_t>(), "Expected encoded type int64"},
      {"word from uint64", Object::uint64(1), as<long>(), "Expected encoded type int64"},
      {"bool from null", Object::null(), as<bool>(), "Expected encoded type bool"},
      {"float 0.5", Object::real(0.5), as<float>(), std::nullopt},
      {"float infinity", Object::real(INFINITY), as<float>(), std::nullopt},
      {"float 0.1", Object::real(0.1), as<float>(), "Double value exceeds Float value range"},
      {"float 1e39", Object::real(1e39), as<float>(), "Double value exceeds Float value range"},
      {"float signalling", Object::real(signallingDouble), as<float>(), std::nullopt},
      {"double from int64", Object::int64(1), as<double>(), "Expected encoded type double"},
      {"string from int64", Object::int64(1), as<std::string>(), "Expected encoded type string"},
      {"int128", Object::int64(1), as<__int128>(), "Int128 values cannot be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.decode(c.object);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_FALSE(c.error) << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
      // For a row that should decode, the word "decodes" stands in for the missing text, so the
      // failure message shows it beside the unexpected error.
      EXPECT_EQ(c.error.value_or("decodes"), error.debugDescription());
    }
  }
  // Bits are compared because a NaN is not equal even to itself. Payload 1 does not survive: a
  // signalling double becomes the fixed signalling float 0x7FA00000, the counterpart of the
  // encoder's rule.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(XPCDecoder().decode<float>(Object::real(signallingDouble))), 0x7FA00000u);
  EXPECT_TRUE(std::isnan(XPCDecoder().decode<float>(Object::real(NAN))));
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The literals
  // are split because "b" is also a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(XPCDecoder().decode<std::string>(Object::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

// For an optional field a missing key and an explicit null read the same. A required field must be
// there, and a key the record does not know makes the whole record fail.
TEST(XPCDecoder, RecordsAreReadStrictly) {
  EXPECT_EQ(XPCDecoder().decode<Point>(dict({{"x", Object::int64(1)}})), (Point{1, std::nullopt}));
  EXPECT_EQ(XPCDecoder().decode<Point>(dict({{"x", Object::int64(1)}, {"label", Object::null()}})),
            (Point{1, std::nullopt}));

  // "x" is fine here; the unknown "y" alone is enough for the error. An object that is no
  // dictionary gives the same text.
  auto extra = decodingFailure<Point>(dict({{"x", Object::int64(1)}, {"y", Object::int64(2)}}));
  EXPECT_EQ(extra.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(extra.debugDescription(), "Failed to decode Point");
  EXPECT_EQ(decodingFailure<Point>(Object::string("x")).debugDescription(), "Failed to decode Point");

  auto missing = decodingFailure<Point>(Object::dictionary());
  EXPECT_EQ(missing.kind(), DecodingError::Kind::keyNotFound);
  EXPECT_EQ(missing.debugDescription(), "Coding key CodingKeys(stringValue: \"x\", intValue: nil) not found");

  // No key and two keys are the two ways to miss "exactly one case"; both must give the same
  // error, even though each of the two keys is valid on its own.
  for (const auto& object : {Object::dictionary(), dict({{"nothingHere", Object::dictionary()},
                                                         {"loadFailed", dict({{"_0", Object::int64(1)}})}})}) {
    auto error = decodingFailure<Failure>(object);
    EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
  }
  // A case without a payload needs an empty inner dictionary. A stray key in it is refused, and
  // the error names the case, not the enumeration.
  EXPECT_EQ(decodingFailure<Failure>(dict({{"nothingHere", dict({{"a", Object::null()}})}})).debugDescription(),
            "Failed to decode nothingHere");
  EXPECT_EQ(XPCDecoder().decode<Failure>(dict({{"loadFailed", dict({{"_0", Object::int64(-2)}})}})),
            Failure(loadFailed{-2}));
}

// Reads three integers from the array, counting what was read.
struct ThreeFromArray {
  // Static because decode throws before it returns an object, so the count could not reach the
  // test through an instance.
  static inline std::size_t readBeforeFailure = 0;
  void encode(coding::Encoder&) const {}
  static ThreeFromArray decode(coding::Decoder& decoder) {
    auto container = decoder.unkeyedContainer();
    EXPECT_FALSE(container->decodeNil());  // an int64 is no null and stays current
    for (int i = 0; i < 3; ++i) {
      // With two elements the third call throws before the index is stored again, so the count
      // stays at 2.
      container->decode<std::int64_t>();
      readBeforeFailure = container->currentIndex();
    }
    return {};
  }
};

// Reading past the end must be an error, and only after the elements before it were delivered. The
// last check is the reverse of the encoder's null elements: a null becomes an empty optional and
// the 4 keeps its index.
TEST(XPCDecoder, UnkeyedContainers) {
  auto twoElements = Object::array();
  twoElements.append(Object::int64(1));
  twoElements.append(Object::int64(2));
  auto error = decodingFailure<ThreeFromArray>(twoElements);
  EXPECT_EQ(error.debugDescription(), "No more elements left to decode");
  EXPECT_EQ(ThreeFromArray::readBeforeFailure, 2u);
  EXPECT_EQ(decodingFailure<std::vector<int>>(Object::dictionary()).debugDescription(), "Expected type XPC_TYPE_ARRAY");
  auto withNull = Object::array();
  withNull.append(Object::null());
  withNull.append(Object::int64(4));
  EXPECT_EQ(XPCDecoder().decode<std::vector<std::optional<std::int32_t>>>(withNull),
            (std::vector<std::optional<std::int32_t>>{std::nullopt, 4}));
}

// A raw object that must be present, and a wrapped descriptor that may be left out.
struct Carrier {
  XPCObjectWrapper object;
  std::optional<XPCCodableWrapper<FileDescriptor>> fd;
  QN_CODABLE(Carrier, object, fd)
};

// An endpoint has no value form to compare, so equality here means that the very same object comes
// out of both encoder and decoder. The JSON coders must refuse the wrapper in both directions with
// an error, not write or make up something.
TEST(XPCRawObjects, TravelUnchangedAndOnlyThroughXPC) {
  auto listener = xpc::Connection::createAnonymousListener();
  Object endpoint = listener.endpoint();
  auto encoded = XPCEncoder().encode(Carrier{{endpoint}, std::nullopt});
  EXPECT_EQ(encoded.get("object"), endpoint);
  EXPECT_EQ(XPCDecoder().decode<Carrier>(encoded).object.wrappedValue, endpoint);
  // A null object is a value of its own for the wrapper, unlike for an optional field; only a
  // missing key is an error.
  EXPECT_EQ(XPCDecoder().decode<Carrier>(dict({{"object", Object::null()}})).object.wrappedValue, Object::null());
  EXPECT_EQ(decodingFailure<Carrier>(Object::dictionary()).kind(), DecodingError::Kind::keyNotFound);

  try {
    coding::JSONEncoder().encode(Carrier{{endpoint}, std::nullopt});
    ADD_FAILURE() << "JSON carried a raw object";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.debugDescription(), "xpc_object_t can only be encoded using an XPCEncoder");
  }
  try {
    coding::JSONDecoder().decode<XPCObjectWrapper>("1");
    ADD_FAILURE() << "JSON produced a raw object";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.debugDescription(), "xpc_object_t can only be decoded using an XPCDecoder");
  }
  listener.cancel();
}

// Sends the write end of a pipe through the codec. A byte written to the decoded descriptor and
// read from the original read end proves that both refer to the same pipe. Each decode makes a new
// descriptor that the receiver has to close.
TEST(XPCRawObjects, FileDescriptorsAreDuplicatedBothWays) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  auto encoded = XPCEncoder().encode(Carrier{{Object::null()}, XPCCodableWrapper<FileDescriptor>{{pipeFds[1]}}});
  ::close(pipeFds[1]);  // the message keeps its own duplicate
  auto decoded = XPCDecoder().decode<Carrier>(encoded);
  const int received = decoded.fd->wrappedValue.rawValue;
  ASSERT_GE(received, 0);
  EXPECT_EQ(::write(received, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1);
  EXPECT_NE(XPCDecoder().decode<Carrier>(encoded).fd->wrappedValue.rawValue, received);  // a new one each time
  ::close(received);
  ::close(pipeFds[0]);

  // An object of another type gives -1, not an error, and the integer 3 is not taken for
  // descriptor 3.
  EXPECT_EQ(XPCDecoder().decode<Carrier>(dict({{"object", Object::null()}, {"fd", Object::int64(3)}})).fd->wrappedValue.rawValue, -1);
  try {
    // The test relies on 9999 not being open in this process. Encoding has to duplicate the
    // descriptor, so a closed one fails at once, with its number in the text.
    XPCEncoder().encode(XPCCodableWrapper<FileDescriptor>{{9999}});
    ADD_FAILURE() << "a closed descriptor was encoded";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.debugDescription(), "Failed to encode FileDescriptor (rawValue: 9999)");
  }
}

// The shape rules are checked at compile time, so breaking one stops the build. A raw object goes
// with another raw object or with nothing, but not with a record or a declared failure. A method
// is one-way only if it has neither output nor failure, since a failure would need a reply.
TEST(XPCMethodDescriptors, VersionAndShapes) {
  EXPECT_EQ(XPCMethod::Version::descriptor().identifier(), "version");
  EXPECT_EQ(XPCMethod::Version::descriptor().description(), "version");
  static_assert(isMethodShape<Point, Point, Failure>());
  static_assert(isMethodShape<void, void, Never>());
  static_assert(isMethodShape<Object, Object, Never>());
  static_assert(isMethodShape<void, Object, Never>());
  static_assert(!isMethodShape<Object, Object, Failure>());
  static_assert(!isMethodShape<Object, Point, Never>());
  static_assert(!isMethodShape<Point, Object, Never>());
  static_assert(isOneWay<void, Never> && !isOneWay<void, Failure>);
}

}  // namespace
}  // namespace quarn::qnxpc
