// Opening and closing items: at most one FUSE file handle per file item,
// opened for every mode asked so far and released when no holder is left.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

std::uint32_t Volume::openFlags(fskit::FSItemType, fskit::FSVolumeOpenModes) { throw system::Errno(ENOSYS); }

runtime::Async<Volume::OpenedFileHandle> Volume::openFileHandle(NodeIdentifier, fskit::FSItemType,
                                                                fskit::FSVolumeOpenModes) {
  throw system::Errno(ENOSYS);
  co_return OpenedFileHandle{};
}

runtime::Async<void> Volume::closeEnumerationHandles(std::vector<std::shared_ptr<Item::EnumerationHandle>>,
                                                     NodeIdentifier) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::open(fskit::FSItemRef, fskit::FSVolumeOpenModes) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::close(fskit::FSItemRef) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::deactivateItem(ItemRef, DeactivationReason) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
