#pragma once
// The writing side of the serialisation interface.
//
// A value writes itself into an Encoder by asking it for exactly one container:
// keyed (fields addressed by coding keys), unkeyed (an ordered list) or single
// value. Concrete formats (JSON, XPC) implement these classes; records never do:
// they declare their fields once (see codable.h) and the generic code writes them.
//
// Scalars are written through the virtual overloads; every other value goes
// through encodeValue(), which hands a fresh child encoder to the value's own
// encode step and keeps what it wrote only when that step succeeds.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/coding/coding_error.h"
#include "foundation/coding/coding_key.h"
#include "foundation/coding/function_ref.h"
#include "foundation/coding/scalar.h"

namespace quarn { class URL; }

namespace quarn::coding {

class Encoder;
class KeyedEncodingContainer;
class UnkeyedEncodingContainer;
class SingleValueEncodingContainer;


template <class T> void encode(const T& value, Encoder& encoder);

using ValueWriter = FunctionRef<void(Encoder&)>;

namespace detail {
// Writes one value into a container without keys (unkeyed or single value).
template <class Container, class T>
void encodeElement(Container& container, const T& value) {
  if constexpr (IsScalar<T>) {
    container.encodeScalar(makeScalar(value));
  } else {
    container.encodeValue([&](Encoder& encoder) { coding::encode(value, encoder); });
  }
}
}  // namespace detail

class Encoder {
public:
  virtual ~Encoder() = default;
  virtual const CodingPath& codingPath() const = 0;

  // Each request replaces the container an earlier request of this encoder made.
  virtual std::shared_ptr<KeyedEncodingContainer> container(const KeySet& keys) = 0;
  virtual std::shared_ptr<UnkeyedEncodingContainer> unkeyedContainer() = 0;
  virtual std::shared_ptr<SingleValueEncodingContainer> singleValueContainer() = 0;

  // Formats that have their own form for a platform value answer true after
  // writing it; the others answer false and the value writes its generic form.
  virtual bool encodeURL(const quarn::URL& url);
  virtual bool encodeData(std::span<const std::uint8_t> bytes);
};

class KeyedEncodingContainer {
public:
  virtual ~KeyedEncodingContainer() = default;
  virtual const CodingPath& codingPath() const = 0;

  virtual void encodeNil(std::string_view key) = 0;
  virtual void encodeScalar(const Scalar& value, std::string_view key) = 0;
  virtual void encodeValue(ValueWriter write, std::string_view key) = 0;
  virtual std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeySet& keys, std::string_view key) = 0;
  virtual std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer(std::string_view key) = 0;
  virtual std::shared_ptr<Encoder> superEncoder(std::string_view key) = 0;
  virtual std::shared_ptr<Encoder> superEncoder() { return superEncoder("super"); }

  template <class T>
  void encode(const T& value, std::string_view key) {
    if constexpr (IsScalar<T>) {
      encodeScalar(makeScalar(value), key);
    } else {
      encodeValue([&](Encoder& encoder) { coding::encode(value, encoder); }, key);
    }
  }

  // Writes nothing for an empty value.
  template <class T>
  void encodeIfPresent(const std::optional<T>& value, std::string_view key) {
    if (value) encode(*value, key);
  }
};

class UnkeyedEncodingContainer {
public:
  virtual ~UnkeyedEncodingContainer() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual std::size_t count() const = 0;

  virtual void encodeNil() = 0;
  virtual void encodeScalar(const Scalar& value) = 0;
  virtual void encodeValue(ValueWriter write) = 0;
  virtual std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeySet& keys) = 0;
  virtual std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer() = 0;
  virtual std::shared_ptr<Encoder> superEncoder() = 0;

  template <class T>
  void encode(const T& value) {
    detail::encodeElement(*this, value);
  }
};

class SingleValueEncodingContainer {
public:
  virtual ~SingleValueEncodingContainer() = default;
  virtual const CodingPath& codingPath() const = 0;

  virtual void encodeNil() = 0;
  virtual void encodeScalar(const Scalar& value) = 0;
  virtual void encodeValue(ValueWriter write) = 0;

  template <class T>
  void encode(const T& value) {
    detail::encodeElement(*this, value);
  }
};

}  // namespace quarn::coding
