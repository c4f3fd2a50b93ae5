#pragma once
// XPC objects back into records, strictly: every scalar must arrive as its
// one XPC type (signed as int64, unsigned as uint64), narrow integers and
// floats must fit, and a dictionary may hold no key the record does not know.

#include <optional>
#include <utility>

#include "foundation/coding/codable.h"
#include "platform/xpc/object.h"

namespace quarn::qnxpc {

class XPCDecoder {
public:
  // The object is not consumed: the caller's reference stays valid.
  template <class T>
  T decode(const xpc::Object& object) const {
    std::optional<T> result;
    decodeWith(object, [&](coding::Decoder& decoder) { result.emplace(coding::decode<T>(decoder)); });
    return std::move(*result);
  }

  void decodeWith(const xpc::Object& object, coding::ValueReader read) const;
};

}  // namespace quarn::qnxpc
