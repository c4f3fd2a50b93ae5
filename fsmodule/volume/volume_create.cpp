// Adding a name to a directory: files, directories and other nodes,
// symbolic links and hard links.
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::createItemCore(fskit::FSFileName, fskit::FSItemType, fskit::FSItemRef,
                                            fskit::FSItemSetAttributesRequest&, Deliver<CreateItemPayload>) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::createSymbolicLinkCore(fskit::FSFileName, fskit::FSItemRef,
                                                    fskit::FSItemSetAttributesRequest&, fskit::FSFileName,
                                                    Deliver<CreateSymbolicLinkPayload>) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::createLinkCore(fskit::FSItemRef, fskit::FSFileName, fskit::FSItemRef,
                                            Deliver<CreateLinkPayload>) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
