// The access check: the host's fine-grained action bits asked of the FUSE
// server as one ACCESS.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

std::uint32_t Volume::fuseAccessMask(fskit::FSAccessMask, bool) { throw system::Errno(ENOSYS); }

runtime::Async<bool> Volume::accessGranted(fskit::FSItemRef, fskit::FSAccessMask) {
  throw system::Errno(ENOSYS);
  co_return false;
}

}  // namespace quarn::fsmodule
