#pragma once
// The reading side of the serialisation interface, the mirror of encoder.h.
//
// A value reads itself from a Decoder through one container. Scalars are read
// with decodeScalar(type) (the format checks the type and the range); every
// other value through decodeValue(), which hands a child decoder over the
// nested value to the value's own decode step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/coding/coding_error.h"
#include "foundation/coding/coding_key.h"
#include "foundation/coding/function_ref.h"
#include "foundation/coding/scalar.h"

namespace quarn { class URL; }

namespace quarn::coding {

class Decoder;
class KeyedDecodingContainer;
class UnkeyedDecodingContainer;
class SingleValueDecodingContainer;


template <class T> T decode(Decoder& decoder);

using ValueReader = FunctionRef<void(Decoder&)>;

namespace detail {
// Reads one T from a container without keys (unkeyed or single value).
template <class T, class Container>
T decodeElement(Container& container) {
  if constexpr (IsScalar<T>) {
    return scalarAs<T>(container.decodeScalar(scalarTypeOf<T>()));
  } else {
    std::optional<T> result;
    container.decodeValue([&](Decoder& decoder) { result.emplace(coding::decode<T>(decoder)); });
    return std::move(*result);
  }
}
}  // namespace detail

class Decoder {
public:
  virtual ~Decoder() = default;
  virtual const CodingPath& codingPath() const = 0;

  // Every request makes a fresh container over the same value.
  virtual std::shared_ptr<KeyedDecodingContainer> container(const KeySet& keys) = 0;
  virtual std::shared_ptr<UnkeyedDecodingContainer> unkeyedContainer() = 0;
  virtual std::shared_ptr<SingleValueDecodingContainer> singleValueContainer() = 0;

  // Formats with their own form of a platform value read it here; the others
  // answer nothing and the value reads its generic form.
  virtual std::optional<quarn::URL> decodeURL();
  virtual std::optional<std::vector<std::uint8_t>> decodeData();
};

class KeyedDecodingContainer {
public:
  virtual ~KeyedDecodingContainer() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual std::vector<CodingKey> allKeys() const = 0;
  virtual bool contains(std::string_view key) const = 0;

  virtual bool decodeNil(std::string_view key) = 0;
  virtual ScalarValue decodeScalar(ScalarType type, std::string_view key) = 0;
  virtual void decodeValue(ValueReader read, std::string_view key) = 0;
  virtual std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeySet& keys, std::string_view key) = 0;
  virtual std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer(std::string_view key) = 0;
  virtual std::shared_ptr<Decoder> superDecoder(std::string_view key) = 0;
  virtual std::shared_ptr<Decoder> superDecoder() { return superDecoder("super"); }

  template <class T>
  T decode(std::string_view key) {
    if constexpr (IsScalar<T>) {
      return scalarAs<T>(decodeScalar(scalarTypeOf<T>(), key));
    } else {
      std::optional<T> result;
      decodeValue([&](Decoder& decoder) { result.emplace(coding::decode<T>(decoder)); }, key);
      return std::move(*result);
    }
  }

  // Empty when the key is absent or holds null.
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) {
    if (!contains(key) || decodeNil(key)) return std::nullopt;
    return decode<T>(key);
  }
};

class UnkeyedDecodingContainer {
public:
  virtual ~UnkeyedDecodingContainer() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual std::optional<std::size_t> count() const = 0;
  virtual bool isAtEnd() const = 0;
  virtual std::size_t currentIndex() const = 0;

  // True (and the element is consumed) when the current element is null.
  virtual bool decodeNil() = 0;
  virtual ScalarValue decodeScalar(ScalarType type) = 0;
  virtual void decodeValue(ValueReader read) = 0;
  virtual std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeySet& keys) = 0;
  virtual std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer() = 0;
  virtual std::shared_ptr<Decoder> superDecoder() = 0;

  template <class T>
  T decode() {
    return detail::decodeElement<T>(*this);
  }

  // Empty at the end or on a null (which is consumed).
  template <class T>
  std::optional<T> decodeIfPresent() {
    if (isAtEnd() || decodeNil()) return std::nullopt;
    return decode<T>();
  }
};

class SingleValueDecodingContainer {
public:
  virtual ~SingleValueDecodingContainer() = default;
  virtual const CodingPath& codingPath() const = 0;

  virtual bool decodeNil() = 0;
  virtual ScalarValue decodeScalar(ScalarType type) = 0;
  virtual void decodeValue(ValueReader read) = 0;

  template <class T>
  T decode() {
    return detail::decodeElement<T>(*this);
  }
};

}  // namespace quarn::coding
