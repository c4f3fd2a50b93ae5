#pragma once
// The bytes of one received XPC data object as a message region, read in
// place: the region holds a reference to the object for as long as it lives.

#include "fsmodule/channel/region.h"
#include "platform/xpc/object.h"

namespace quarn::channel {

class XPCData final : public Region {
public:
  // `object` must be an XPC data object; anything else stops the process.
  explicit XPCData(xpc::Object object);

  std::int64_t count() const override { return static_cast<std::int64_t>(bytes_.size()); }
  ByteView bytes() const override { return bytes_; }

private:
  xpc::Object object_;
  // A data object never changes: its bytes are looked up once, not at
  // every read of a header or record.
  ByteView bytes_;
};

}  // namespace quarn::channel
