#pragma once
// The UUID that names a volume, read back from its resource: the host of a
// "quarn://UUID" URL, or the first 16 bytes of the virtual block device the
// daemon made for the mount (the daemon wrote them there).

#include <optional>

#include "foundation/coding/uuid.h"
#include "fsmodule/volume/build_identity.h"
#include "platform/fskit/resource.h"

namespace quarn::fsmodule {

// Nothing when the resource yields no UUID: a URL resource the build does
// not take on this system, a URL without a host or whose host is no UUID, a
// device read that fails or ends early, any other kind of resource.
std::optional<UUID> volumeUUID(const fskit::FSResource& resource, const BuildIdentity& build);

}  // namespace quarn::fsmodule
