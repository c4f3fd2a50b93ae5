#pragma once
// Records into XPC objects by the wire rule: a record is a dictionary keyed by
// field name (an empty optional field has no entry), an enumeration with
// payloads a one-key dictionary {case: {label: value}}, an array an XPC array,
// signed integers int64, unsigned integers uint64, floats doubles, strings up
// to their first NUL. Containers stay a tree until the whole value has been
// written, then become XPC objects in one pass.

#include "foundation/coding/codable.h"
#include "platform/xpc/object.h"

namespace quarn::qnxpc {

class XPCEncoder {
public:
  // The value's XPC object, or the first error raised while writing it.
  template <class T>
  xpc::Object encode(const T& value) const {
    return encodeWith([&](coding::Encoder& encoder) { coding::encode(value, encoder); });
  }

  xpc::Object encodeWith(coding::ValueWriter write) const;
};

}  // namespace quarn::qnxpc
