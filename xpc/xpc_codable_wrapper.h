#pragma once
// Record fields that only XPC can carry. XPCObjectWrapper holds any XPC object
// (an endpoint, say) and puts it under its key unchanged; XPCCodableWrapper
// holds a value that makes itself into an XPC object and back (a file
// descriptor). Both work only through the XPC encoder and decoder.

#include <concepts>
#include <cstdint>

#include "foundation/coding/codable.h"
#include "platform/xpc/object.h"
#include "xpc/xpc_raw_object.h"

namespace quarn::qnxpc {

struct XPCObjectWrapper {
  xpc::Object wrappedValue;

  void encode(coding::Encoder& encoder) const { encodeRawObject(*encoder.singleValueContainer(), wrappedValue); }
  static XPCObjectWrapper decode(coding::Decoder& decoder) {
    return XPCObjectWrapper{decodeRawObject(*decoder.singleValueContainer())};
  }
};

// Makes its XPC object (a new reference) for the container at `codingPath`.
template <class T>
concept XPCEncodable = requires(const T& value, const coding::CodingPath& codingPath) {
  { value.encodeXPC(codingPath) } -> std::same_as<xpc::Object>;
};

// Constructs itself from an XPC object.
template <class T>
concept XPCDecodable = requires(const xpc::Object& object) {
  { T::fromXPC(object) } -> std::same_as<T>;
};

template <class T>
  requires XPCEncodable<T> && XPCDecodable<T>
struct XPCCodableWrapper {
  T wrappedValue;

  void encode(coding::Encoder& encoder) const {
    auto container = encoder.singleValueContainer();
    encodeRawObject(*container, wrappedValue.encodeXPC(container->codingPath()));
  }
  static XPCCodableWrapper decode(coding::Decoder& decoder) {
    return XPCCodableWrapper{T::fromXPC(decodeRawObject(*decoder.singleValueContainer()))};
  }
};

// A descriptor number. It does not own the descriptor: whoever got it from
// fromXPC (a fresh duplicate) closes it.
struct FileDescriptor {
  std::int32_t rawValue = -1;

  // An XPC descriptor object holding its own duplicate; the caller's
  // descriptor stays open and stays the caller's.
  xpc::Object encodeXPC(const coding::CodingPath& codingPath) const;
  // A new duplicate owned by the receiver; -1 when the object holds no
  // descriptor or none can be duplicated.
  static FileDescriptor fromXPC(const xpc::Object& object);

  friend bool operator==(const FileDescriptor&, const FileDescriptor&) = default;
};

}  // namespace quarn::qnxpc
