#pragma once
// Raw XPC objects inside records: only the XPC encoder and decoder can carry
// them, so a record that holds an endpoint or a descriptor fails plainly when
// it is written or read through another format (JSON, for instance).

#include "foundation/coding/decoder.h"
#include "foundation/coding/encoder.h"
#include "platform/xpc/object.h"

namespace quarn::qnxpc {

// Implemented by the XPC encoder's single-value container.
class XPCObjectEncodingContainer {
public:
  virtual ~XPCObjectEncodingContainer() = default;
  virtual void encodeObject(xpc::Object object) = 0;
};

// Implemented by the XPC decoder's single-value container.
class XPCObjectDecodingContainer {
public:
  virtual ~XPCObjectDecodingContainer() = default;
  virtual xpc::Object decodeObject() const = 0;
};

// Stores `object` itself as the container's value; through any other encoder
// an invalid-value error "xpc_object_t can only be encoded using an XPCEncoder".
void encodeRawObject(coding::SingleValueEncodingContainer& container, xpc::Object object);

// The container's object itself, whatever its type; through any other decoder
// a type mismatch "xpc_object_t can only be decoded using an XPCDecoder".
xpc::Object decodeRawObject(coding::SingleValueDecodingContainer& container);

}  // namespace quarn::qnxpc
