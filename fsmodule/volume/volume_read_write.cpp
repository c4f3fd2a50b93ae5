// Reading and writing file contents in READ and WRITE requests of at most
// ioSize bytes each.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<Volume::ReadPayload> Volume::readContents(fskit::FSItemRef, std::int64_t, std::int64_t,
                                                         fskit::FSMutableFileDataBuffer&, fskit::FSItemAttribute) {
  throw system::Errno(ENOSYS);
  co_return ReadPayload{};
}

runtime::Async<Volume::WritePayload> Volume::writeContents(std::span<const std::byte>, fskit::FSItemRef, std::int64_t,
                                                           fskit::FSItemAttribute) {
  throw system::Errno(ENOSYS);
  co_return WritePayload{};
}

}  // namespace quarn::fsmodule
