// The JSON decoder parses the whole text first (members keep their order) and
// then walks the tree as the value reads itself.

#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/base64.h"
#include "foundation/coding/json_coder.h"

namespace quarn::coding {

namespace {

using Json = nlohmann::ordered_json;

// Names the kind of value that was really found, for the mismatch texts. The library keeps signed,
// unsigned and floating numbers as separate types; the default branch gives them one name.
std::string foundName(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "a dictionary";
    default: return "a number";
  }
}

// Being noreturn, it lets callers test a type and carry on without an else. Asking for String
// where the text holds 5 gives "Expected to decode String but found a number instead."
[[noreturn]] void mismatch(std::string_view expected, const Json& json, const CodingPath& path) {
  throw DecodingError::typeMismatch(std::string(expected), path,
                                    fmt::format("Expected to decode {} but found {} instead.", expected, foundName(json)));
}

// The parser stores a whole number as unsigned, or as signed when it has a minus sign, and a
// number with a fraction or exponent as double, so each form gets its own range check. The result
// is exact or an error: for uint8, 3.0 gives 3, while 300 and 3.5 both throw.
template <class I>
I integerFrom(const Json& json, ScalarType type, const CodingPath& path) {
  auto name = scalarTypeName(type);
  auto tooLarge = [&]() -> DecodingError {
    return DecodingError::dataCorrupted(path, fmt::format("Parsed JSON number <{}> does not fit in {}.", json.dump(), name));
  };
  // This test has to come first, because is_number_integer() is also true for unsigned numbers,
  // and 2^63 or more would not survive being read as int64.
  if (json.is_number_unsigned()) {
    auto v = json.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw tooLarge();
    return static_cast<I>(v);
  }
  if (json.is_number_integer()) {
    auto v = json.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is tested before the cast, since -1 cast to uint64 would become 2^64 - 1.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) throw tooLarge();
    } else {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) throw tooLarge();
    }
    return static_cast<I>(v);
  }
  auto v = json.get<double>();
  // The upper bound is 2^digits, one above the maximum, because a power of two is exact in a
  // double while the int64 maximum would round up to 2^63. For int8, digits is 7, so 127.0 passes
  // and 128.0 throws.
  if (v != std::trunc(v) || v < double(std::numeric_limits<I>::min()) || v >= std::ldexp(1.0, std::numeric_limits<I>::digits)) {
    throw tooLarge();
  }
  return static_cast<I>(v);
}

// Shared by all three containers, so a scalar follows the same rules wherever it stands. The
// caller passes the path of the value itself, not that of its container.
ScalarValue scalarFrom(const Json& json, ScalarType type, const CodingPath& path) {
  auto name = scalarTypeName(type);
  // Null is handled before the type checks so that it is reported as a missing value rather than
  // as a wrong type.
  if (json.is_null()) {
    throw DecodingError::valueNotFound(std::string(name), path,
                                       fmt::format("Expected {} value but found null instead.", name));
  }
  switch (type) {
    case ScalarType::boolean:
      if (!json.is_boolean()) mismatch(name, json, path);
      return json.get<bool>();
    case ScalarType::string:
      if (!json.is_string()) mismatch(name, json, path);
      return ScalarValue(std::in_place_index<1>, json.get<std::string>());
    default: break;
  }
  // Only the number types get this far. JSON true is no number here, so it does not read as 1, and
  // neither does the string "1".
  if (!json.is_number()) mismatch(name, json, path);
  switch (type) {
    case ScalarType::float64: return json.get<double>();
    case ScalarType::float32: {
      double v = json.get<double>();
      // Checked before the narrowing, because converting a double beyond the float range is
      // undefined. Values within the range may still lose precision: 0.1 becomes the nearest
      // float.
      if (std::fabs(v) > double(std::numeric_limits<float>::max())) {
        throw DecodingError::dataCorrupted(path, fmt::format("Parsed JSON number <{}> does not fit in Float.", json.dump()));
      }
      return static_cast<float>(v);
    }
    case ScalarType::int8: return integerFrom<std::int8_t>(json, type, path);
    case ScalarType::int16: return integerFrom<std::int16_t>(json, type, path);
    case ScalarType::int32: return integerFrom<std::int32_t>(json, type, path);
    case ScalarType::int64: return integerFrom<std::int64_t>(json, type, path);
    case ScalarType::uint8: return integerFrom<std::uint8_t>(json, type, path);
    case ScalarType::uint16: return integerFrom<std::uint16_t>(json, type, path);
    case ScalarType::uint32: return integerFrom<std::uint32_t>(json, type, path);
    default: return integerFrom<std::uint64_t>(json, type, path);
  }
}

// A position in the parsed tree together with the path that led there. It refers to the tree
// without owning it, so decoders and the containers made from them are valid only while
// decodeWith() is running.
class JSONDecoderImpl final : public Decoder {
public:
  JSONDecoderImpl(CodingPath path, const Json& json) : path_(std::move(path)), json_(json) {}
  const CodingPath& codingPath() const override { return path_; }
  std::shared_ptr<KeyedDecodingContainer> container(const KeySet& keys) override;
  std::shared_ptr<UnkeyedDecodingContainer> unkeyedContainer() override;
  std::shared_ptr<SingleValueDecodingContainer> singleValueContainer() override;

  // Answers with a URL or throws, so the generic form is not tried for JSON. Null ends in a type
  // mismatch here, unlike in scalarFrom().
  std::optional<quarn::URL> decodeURL() override {
    if (!json_.is_string()) mismatch("String", json_, path_);
    auto url = quarn::URL::parse(json_.get<std::string>());
    if (!url) throw DecodingError::dataCorrupted(path_, "Invalid URL string.");
    return url;
  }
  std::optional<std::vector<std::uint8_t>> decodeData() override {
    if (!json_.is_string()) mismatch("String", json_, path_);
    auto bytes = encoding::base64Decode(json_.get<std::string>());
    if (!bytes) throw DecodingError::dataCorrupted(path_, "Encountered Data is not valid Base64.");
    return bytes;
  }

private:
  CodingPath path_;
  const Json& json_;
};

class KeyedContainer final : public KeyedDecodingContainer {
public:
  KeyedContainer(CodingPath path, const Json& json, const KeySet& keys) : path_(std::move(path)), json_(json) {
    // The type is checked on construction, so asking for a keyed container over an array fails at
    // the request and not at the first field.
    if (!json.is_object()) mismatch("Dictionary<String, Any>", json, path_);
    for (const auto& item : json.items()) {
      // The key set filters what allKeys() lists, in the order of the JSON members. contains() and
      // member() search the object itself and do not consult it.
      if (keys.contains(item.key())) keys_.emplace_back(item.key());
    }
  }
  const CodingPath& codingPath() const override { return path_; }
  std::vector<CodingKey> allKeys() const override { return keys_; }
  bool contains(std::string_view key) const override { return json_.contains(key); }

  // Throws when the key is absent, which is why decodeIfPresent() asks contains() first.
  bool decodeNil(std::string_view key) override { return member(key).is_null(); }
  ScalarValue decodeScalar(ScalarType type, std::string_view key) override {
    return scalarFrom(member(key), type, appending(path_, key));
  }
  void decodeValue(ValueReader read, std::string_view key) override {
    // The child decoder lives on the stack for the length of the callback, so the callback must
    // not keep a reference to it.
    JSONDecoderImpl decoder(appending(path_, key), member(key));
    read(decoder);
  }
  std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeySet& keys, std::string_view key) override {
    return std::make_shared<KeyedContainer>(appending(path_, key), member(key), keys);
  }
  std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer(std::string_view key) override;
  std::shared_ptr<Decoder> superDecoder(std::string_view key) override {
    return std::make_shared<JSONDecoderImpl>(appending(path_, key), member(key));
  }

private:
  const Json& member(std::string_view key) const {
    auto found = json_.find(key);
    // The error carries the path of the container and names the key separately; errors inside a
    // member have the key appended to their path.
    if (found == json_.end()) throw DecodingError::keyNotFound(CodingKey(key), path_);
    return *found;
  }

  CodingPath path_;
  const Json& json_;
  std::vector<CodingKey> keys_;
};

// A cursor over an array. Reads advance index_ after they succeed, so an element that failed to
// decode stays current and can be tried again as another type.
class UnkeyedContainer final : public UnkeyedDecodingContainer {
public:
  UnkeyedContainer(CodingPath path, const Json& json) : path_(std::move(path)), json_(json) {
    if (!json.is_array()) mismatch("Array<Any>", json, path_);
  }
  const CodingPath& codingPath() const override { return path_; }
  std::optional<std::size_t> count() const override { return json_.size(); }
  bool isAtEnd() const override { return index_ >= json_.size(); }
  std::size_t currentIndex() const override { return index_; }

  bool decodeNil() override {
    if (current("Optional<Any>").is_null()) {
      ++index_;
      return true;
    }
    // The index stays put, so the next read gets this same element.
    return false;
  }
  ScalarValue decodeScalar(ScalarType type) override {
    auto value = scalarFrom(current(scalarTypeName(type)), type, elementPath());
    ++index_;
    return value;
  }
  void decodeValue(ValueReader read) override {
    JSONDecoderImpl decoder(elementPath(), current("Value"));
    read(decoder);
    ++index_;
  }
  std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeySet& keys) override {
    // The element counts as consumed once its container exists, however much of it is read later.
    // If it is no object, the constructor throws and the index does not move.
    auto container = std::make_shared<KeyedContainer>(elementPath(), current("Dictionary<String, Any>"), keys);
    ++index_;
    return container;
  }
  std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer() override {
    auto container = std::make_shared<UnkeyedContainer>(elementPath(), current("Array<Any>"));
    ++index_;
    return container;
  }
  std::shared_ptr<Decoder> superDecoder() override {
    auto decoder = std::make_shared<JSONDecoderImpl>(elementPath(), current("Decoder"));
    ++index_;
    return decoder;
  }

private:
  // Built from the current index, so it must be called before the increment. The third element of
  // "items" is described as "items.Index 2".
  CodingPath elementPath() const { return appending(path_, fmt::format("Index {}", index_)); }
  const Json& current(std::string_view type) const {
    // At the end there is no element to name, so the error carries the path of the array itself.
    if (isAtEnd()) throw DecodingError::valueNotFound(std::string(type), path_, "Unkeyed container is at end.");
    return json_[index_];
  }

  CodingPath path_;
  const Json& json_;
  std::size_t index_ = 0;
};

// Has no cursor: decodeNil() consumes nothing, and the value can be read repeatedly. Nested values
// keep the same path because no key or index is passed.
class SingleContainer final : public SingleValueDecodingContainer {
public:
  SingleContainer(CodingPath path, const Json& json) : path_(std::move(path)), json_(json) {}
  const CodingPath& codingPath() const override { return path_; }
  bool decodeNil() override { return json_.is_null(); }
  ScalarValue decodeScalar(ScalarType type) override { return scalarFrom(json_, type, path_); }
  void decodeValue(ValueReader read) override {
    JSONDecoderImpl decoder(path_, json_);
    read(decoder);
  }

private:
  CodingPath path_;
  const Json& json_;
};

std::shared_ptr<UnkeyedDecodingContainer> KeyedContainer::nestedUnkeyedContainer(std::string_view key) {
  return std::make_shared<UnkeyedContainer>(appending(path_, key), member(key));
}

std::shared_ptr<KeyedDecodingContainer> JSONDecoderImpl::container(const KeySet& keys) {
  return std::make_shared<KeyedContainer>(path_, json_, keys);
}
std::shared_ptr<UnkeyedDecodingContainer> JSONDecoderImpl::unkeyedContainer() {
  return std::make_shared<UnkeyedContainer>(path_, json_);
}
std::shared_ptr<SingleValueDecodingContainer> JSONDecoderImpl::singleValueContainer() {
  return std::make_shared<SingleContainer>(path_, json_);
}

}  // namespace

// Owns the tree that every decoder and container below refers to. The value read has to copy out
// what it needs, as the tree is gone on return.
void JSONDecoder::decodeWith(std::string_view text, ValueReader read) const {
  Json json;
  // The try block covers the parse alone, so errors raised while the value reads itself reach the
  // caller unchanged.
  try {
    json = Json::parse(text);
  } catch (const Json::exception& error) {  // syntax errors and numbers too large to hold
    throw DecodingError::dataCorrupted({}, fmt::format("The given data was not valid JSON. ({})", error.what()));
  }
  JSONDecoderImpl decoder({}, json);
  read(decoder);
}

}  // namespace quarn::coding
