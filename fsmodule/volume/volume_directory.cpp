// Listing a directory: one FUSE directory handle kept open across calls,
// READDIR from the host's cookie, entries resolved by LOOKUP where the
// record alone does not do, and the lookups so taken given back in one
// BATCH_FORGET after the call.
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::enumerateDirectoryCore(fskit::FSItemRef, fskit::FSDirectoryCookie, fskit::FSDirectoryVerifier,
                                                    fskit::FSItemAttribute, fskit::FSDirectoryEntryPacker&,
                                                    Deliver<fskit::FSDirectoryVerifier>) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
