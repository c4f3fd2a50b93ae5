// Lookup, symbolic-link reads and reclaim: the life of the node references
// the module holds on the server's behalf.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<Volume::FoundEntry> Volume::findEntry(const fskit::FSFileName&, fskit::FSItemRef,
                                                     fskit::FSItemAttribute, Compensation&) {
  throw system::Errno(ENOSYS);
  co_return FoundEntry{};
}

runtime::Async<Volume::SymbolicLinkPayload> Volume::symbolicLinkContents(fskit::FSItemRef, fskit::FSItemAttribute) {
  throw system::Errno(ENOSYS);
  co_return SymbolicLinkPayload{};
}

runtime::Async<void> Volume::reclaimItem(fskit::FSItemRef) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
