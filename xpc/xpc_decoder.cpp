// Strict reading: one XPC type per scalar, range checks for narrow integers,
// exact round trips for floats, and no dictionary key the record does not know.

#include "xpc/xpc_decoder.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/system/fatal.h"
#include "xpc/xpc_raw_object.h"

namespace quarn::qnxpc {

using coding::CodingPath;
using coding::DecodingError;
using coding::KeySet;
using coding::ScalarType;
using coding::ScalarValue;

namespace {

// Each scalar has one wire type, the one scalarObject picks when encoding. The default covers the
// unsigned widths, so a ScalarType added later without its own case would be required to arrive as
// uint64.
xpc::Type requiredType(ScalarType type) {
  switch (type) {
    case ScalarType::boolean: return xpc::Type::boolean;
    case ScalarType::string: return xpc::Type::string;
    case ScalarType::float64:
    case ScalarType::float32: return xpc::Type::double_;
    case ScalarType::int8:
    case ScalarType::int16:
    case ScalarType::int32:
    case ScalarType::int64: return xpc::Type::int64;
    default: return xpc::Type::uint64;
  }
}

// Ill-formed UTF-8 becomes U+FFFD, one replacement per offending byte.
std::string wellFormedUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // The lead byte gives the sequence length and the smallest code point that needs that length.
    // A stray continuation byte, or a byte of 0xF8 and above, matches no branch and keeps length
    // 0, which marks it invalid.
    if (lead < 0x80) length = 1;
    else if ((lead & 0xE0) == 0xC0) length = 2, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, minimum = 0x10000;
    bool valid = length != 0 && i + length <= text.size();
    // Shifting 0x7F by the length leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for two,
    // three or four bytes. E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, the euro sign.
    std::uint32_t codePoint = length == 1 ? lead : (lead & (0x7F >> length));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The minimum refuses overlong forms; the other tests refuse surrogates and values beyond
    // Unicode. C0 80 yields 0, below 0x80, so C0 is replaced; 80 is then examined alone and
    // replaced too, giving two U+FFFD.
    valid = valid && codePoint >= minimum && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte rather than by length lets a valid character right after a broken
      // lead survive: C3 41 becomes U+FFFD followed by A.
      ++i;
    }
  }
  return out;
}

std::string typeName(ScalarType type) { return std::string(coding::scalarTypeName(type)); }

template <class Narrow>
ScalarValue narrowSigned(std::int64_t value, ScalarType type, const CodingPath& path) {
  // Narrowing and widening again gives the same number only if it fits: 200 as int8 turns into -56
  // and is refused, while -128 comes back unchanged.
  if (static_cast<std::int64_t>(static_cast<Narrow>(value)) != value) {
    throw DecodingError::typeMismatch(typeName(type), path,
                                      fmt::format("Int64 value exceeds {} value range", typeName(type)));
  }
  return ScalarValue(static_cast<Narrow>(value));
}

template <class Narrow>
ScalarValue narrowUnsigned(std::uint64_t value, ScalarType type, const CodingPath& path) {
  if (value > std::numeric_limits<Narrow>::max()) {
    throw DecodingError::typeMismatch(typeName(type), path,
                                      fmt::format("UInt64 value exceeds {} value range", typeName(type)));
  }
  return ScalarValue(static_cast<Narrow>(value));
}

// Accepts a double only if a float holds it exactly. 0.5 passes; the double nearest 0.1 lies well
// within float's range but widens back to a different number, so it throws. Infinity equals itself
// and passes.
float narrowDouble(double value, const CodingPath& path) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool nan = std::isnan(value);
  const bool quiet = (bits & 0x0008000000000000ull) != 0;
  // NaN must be handled before the comparison below, since it never equals itself and would be
  // refused. A signalling NaN becomes one fixed float pattern by bit copy, because an ordinary
  // conversion would make it quiet; its sign and payload are not kept.
  if (nan && !quiet) return std::bit_cast<float>(std::uint32_t{0x7FA00000});
  if (nan) return static_cast<float>(value);
  const auto narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) != value) {
    throw DecodingError::typeMismatch("Float", path, "Double value exceeds Float value range");
  }
  return narrowed;
}

ScalarValue readScalar(ScalarType type, const xpc::Object& object, const CodingPath& path) {
  const xpc::Type required = requiredType(type);
  // The type check comes first, so each accessor below reads an object of its own type. Nothing is
  // converted between types: an int64 object holding 5 is refused for a uint8 field.
  if (!object.is(required)) {
    throw DecodingError::typeMismatch(typeName(type), path,
                                      fmt::format("Expected encoded type {}", xpc::typeName(required)));
  }
  switch (type) {
    case ScalarType::boolean: return ScalarValue(object.boolValue());
    case ScalarType::string: {
      const char* text = object.stringPointer();
      if (!text) throw DecodingError::valueNotFound("String", path, "String pointer is null");
      return ScalarValue(std::in_place_index<1>, wellFormedUTF8(text));
    }
    case ScalarType::float64: return ScalarValue(object.doubleValue());
    case ScalarType::float32: return ScalarValue(narrowDouble(object.doubleValue(), path));
    case ScalarType::int8: return narrowSigned<std::int8_t>(object.int64Value(), type, path);
    case ScalarType::int16: return narrowSigned<std::int16_t>(object.int64Value(), type, path);
    case ScalarType::int32: return narrowSigned<std::int32_t>(object.int64Value(), type, path);
    case ScalarType::int64: return ScalarValue(object.int64Value());
    case ScalarType::uint8: return narrowUnsigned<std::uint8_t>(object.uint64Value(), type, path);
    case ScalarType::uint16: return narrowUnsigned<std::uint16_t>(object.uint64Value(), type, path);
    case ScalarType::uint32: return narrowUnsigned<std::uint32_t>(object.uint64Value(), type, path);
    case ScalarType::uint64: return ScalarValue(object.uint64Value());
  }
  throw DecodingError::typeMismatch(typeName(type), path, "Unknown scalar type");
}

class DecoderNode;
void readValue(coding::ValueReader read, const CodingPath& path, const xpc::Object& object);

// Reads a dictionary. The constructor collects the entries in a map and refuses the whole
// dictionary if a key is unknown, before a field is read; a missing key shows only when lookup is
// asked for it. Fields can be read in any order and more than once.
class KeyedNode final : public coding::KeyedDecodingContainer {
public:
  KeyedNode(CodingPath path, const xpc::Object& object, const KeySet& keys) : path_(std::move(path)), keys_(keys) {
    const auto failure = [&] { return DecodingError::dataCorrupted(path_, "Failed to decode " + keys.name()); };
    if (!object.is(xpc::Type::dictionary)) throw failure();
    bool unknownKey = false;
    object.forEachEntry([&](std::string_view key, const xpc::Object& value) {
      if (!keys.contains(key)) {
        unknownKey = true;
        return false;
      }
      allKeys_.emplace_back(key);
      values_.emplace(std::string(key), value);
      return true;
    });
    if (unknownKey) throw failure();
  }

  const CodingPath& codingPath() const override { return path_; }
  std::vector<coding::CodingKey> allKeys() const override { return allKeys_; }
  bool contains(std::string_view key) const override { return values_.count(std::string(key)) != 0; }

  // An explicit null counts as nil, and contains is true for it as well. An absent key throws
  // keyNotFound instead, so a caller must ask contains first for a field that may be absent.
  bool decodeNil(std::string_view key) override { return lookup(key).is(xpc::Type::null); }
  ScalarValue decodeScalar(ScalarType type, std::string_view key) override {
    return readScalar(type, lookup(key), path_);
  }
  void decodeValue(coding::ValueReader read, std::string_view key) override {
    readValue(read, coding::appending(path_, key), lookup(key));
  }
  std::shared_ptr<coding::KeyedDecodingContainer> nestedContainer(const KeySet& keys, std::string_view key) override {
    return std::make_shared<KeyedNode>(coding::appending(path_, key), lookup(key), keys);
  }
  std::shared_ptr<coding::UnkeyedDecodingContainer> nestedUnkeyedContainer(std::string_view key) override;
  std::shared_ptr<coding::Decoder> superDecoder(std::string_view key) override;
  std::shared_ptr<coding::Decoder> superDecoder() override {
    // The key must belong to the record's set, as the constructor lets no other key through. A set
    // without it is treated as a fatal error, while a dictionary without it makes lookup throw.
    if (!keys_.contains("super")) system::fatalError("QNXPC/XPCKeyedDecodingContainer", 169);
    return superDecoder("super");
  }

private:
  const xpc::Object& lookup(std::string_view key) const {
    auto found = values_.find(std::string(key));
    if (found == values_.end()) throw DecodingError::keyNotFound(coding::CodingKey(key), path_);
    return found->second;
  }

  CodingPath path_;
  KeySet keys_;
  std::vector<coding::CodingKey> allKeys_;
  std::unordered_map<std::string, xpc::Object> values_;
};

// Reads an array front to back through one cursor. A read takes the element at index_ and moves on
// only after it has succeeded, so a failed read leaves the cursor in place and the same element
// can be tried as another type.
class UnkeyedNode final : public coding::UnkeyedDecodingContainer {
public:
  UnkeyedNode(CodingPath path, const xpc::Object& object) : path_(std::move(path)) {
    if (!object.is(xpc::Type::array)) throw DecodingError::dataCorrupted(path_, "Expected type XPC_TYPE_ARRAY");
    object.forEachElement([&](std::size_t, const xpc::Object& element) {
      elements_.push_back(element);
      return true;
    });
  }

  const CodingPath& codingPath() const override { return path_; }
  std::optional<std::size_t> count() const override { return elements_.size(); }
  bool isAtEnd() const override { return index_ >= elements_.size(); }
  std::size_t currentIndex() const override { return index_; }

  bool decodeNil() override {
    if (!current().is(xpc::Type::null)) return false;
    ++index_;
    return true;
  }
  ScalarValue decodeScalar(ScalarType type) override {
    auto value = readScalar(type, current(), path_);
    ++index_;
    return value;
  }
  void decodeValue(coding::ValueReader read) override {
    readValue(read, path_, current());
    ++index_;
  }
  std::shared_ptr<coding::KeyedDecodingContainer> nestedContainer(const KeySet& keys) override {
    auto node = std::make_shared<KeyedNode>(path_, current(), keys);
    ++index_;
    return node;
  }
  std::shared_ptr<coding::UnkeyedDecodingContainer> nestedUnkeyedContainer() override {
    auto node = std::make_shared<UnkeyedNode>(path_, current());
    ++index_;
    return node;
  }
  std::shared_ptr<coding::Decoder> superDecoder() override;

private:
  const xpc::Object& current() const {
    if (isAtEnd()) throw DecodingError::dataCorrupted(path_, "No more elements left to decode");
    return elements_[index_];
  }

  CodingPath path_;
  std::vector<xpc::Object> elements_;
  std::size_t index_ = 0;
};

// Reads its one object as a scalar, null, nested value or raw object, with no check on
// construction and no cursor, so repeated reads see the same object. The second base is what
// decodeRawObject looks for.
class SingleValueNode final : public coding::SingleValueDecodingContainer, public XPCObjectDecodingContainer {
public:
  SingleValueNode(CodingPath path, xpc::Object object) : path_(std::move(path)), object_(std::move(object)) {}
  const CodingPath& codingPath() const override { return path_; }

  xpc::Object decodeObject() const override { return object_; }
  bool decodeNil() override { return object_.is(xpc::Type::null); }
  ScalarValue decodeScalar(ScalarType type) override { return readScalar(type, object_, path_); }
  void decodeValue(coding::ValueReader read) override { readValue(read, path_, object_); }

private:
  CodingPath path_;
  xpc::Object object_;
};

// Holds an object whose type is checked only when a keyed or unkeyed container is made from it.
// Each request makes a new container, so a second unkeyedContainer starts again at element 0.
class DecoderNode final : public coding::Decoder {
public:
  DecoderNode(CodingPath path, xpc::Object object) : path_(std::move(path)), object_(std::move(object)) {}
  const CodingPath& codingPath() const override { return path_; }

  std::shared_ptr<coding::KeyedDecodingContainer> container(const KeySet& keys) override {
    return std::make_shared<KeyedNode>(path_, object_, keys);
  }
  std::shared_ptr<coding::UnkeyedDecodingContainer> unkeyedContainer() override {
    return std::make_shared<UnkeyedNode>(path_, object_);
  }
  std::shared_ptr<coding::SingleValueDecodingContainer> singleValueContainer() override {
    return std::make_shared<SingleValueNode>(path_, object_);
  }

private:
  CodingPath path_;
  xpc::Object object_;
};

void readValue(coding::ValueReader read, const CodingPath& path, const xpc::Object& object) {
  // The decoder lives on the stack: the reader must finish with it before returning and must store
  // its result itself, as XPCDecoder::decode does with its optional.
  DecoderNode decoder(path, object);
  read(decoder);
}

std::shared_ptr<coding::UnkeyedDecodingContainer> KeyedNode::nestedUnkeyedContainer(std::string_view key) {
  return std::make_shared<UnkeyedNode>(coding::appending(path_, key), lookup(key));
}

std::shared_ptr<coding::Decoder> KeyedNode::superDecoder(std::string_view key) {
  return std::make_shared<DecoderNode>(coding::appending(path_, key), lookup(key));
}

std::shared_ptr<coding::Decoder> UnkeyedNode::superDecoder() {
  auto decoder = std::make_shared<DecoderNode>(path_, current());
  ++index_;
  return decoder;
}

}  // namespace

void XPCDecoder::decodeWith(const xpc::Object& object, coding::ValueReader read) const { readValue(read, {}, object); }

xpc::Object decodeRawObject(coding::SingleValueDecodingContainer& container) {
  // The cast goes across to a sibling base: it succeeds for SingleValueNode, which derives from
  // both interfaces, and gives null for a container that does not offer raw objects, which ends in
  // the error below.
  if (auto* xpcContainer = dynamic_cast<XPCObjectDecodingContainer*>(&container)) return xpcContainer->decodeObject();
  throw DecodingError::typeMismatch("xpc_object_t", container.codingPath(),
                                    "xpc_object_t can only be decoded using an XPCDecoder");
}

}  // namespace quarn::qnxpc
