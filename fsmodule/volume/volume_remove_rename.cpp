// Removing a name from a directory and moving an entry.
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::removeItemCore(fskit::FSItemRef, fskit::FSFileName, fskit::FSItemRef,
                                            Deliver<RemoveItemPayload>) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::renameItemCore(fskit::FSItemRef, fskit::FSItemRef, fskit::FSFileName, fskit::FSFileName,
                                            fskit::FSItemRef, fskit::FSItemRef, Deliver<RenameItemPayload>) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
