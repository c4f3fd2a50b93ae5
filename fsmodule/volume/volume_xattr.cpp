// Extended attributes: listing, reading, setting and removing.
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::xattrsCore(fskit::FSItemRef, Deliver<std::vector<fskit::FSFileName>>) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::xattrCore(fskit::FSFileName, fskit::FSItemRef, Deliver<std::string>) {
  throw system::Errno(ENOSYS);
  co_return;
}

runtime::Async<void> Volume::setXattrCore(fskit::FSFileName, std::optional<std::string>, fskit::FSItemRef,
                                          fskit::FSSetXattrPolicy, Deliver<void>) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
