#pragma once
// The attributes the FUSE server last reported for a node, with the item's
// attribute generation at the time and the end of the server's validity
// period. Valid only while both still hold.

#include <cstdint>
#include <optional>

#include "platform/fskit/item_attributes.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule {

class CachedAttributes : public fskit::FSItemAttributes {
public:
  // The item's attribute generation when the cache was last filled.
  std::uint64_t generation = 0;
  // When the server's validity period ends; nothing until first filled.
  std::optional<time::Instant> expiration;
};

// The instant `seconds` + `nanoseconds` after now on `clock`. Saturates: a
// validity of 2^64 - 1 seconds is the distant future, never a wrap-around.
time::Instant makeAttributeExpiration(const time::Clock& clock, std::uint64_t seconds, std::uint32_t nanoseconds);

}  // namespace quarn::fsmodule
