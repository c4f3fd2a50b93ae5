// Flushing the volume: every open file and directory at once.
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::synchronize(fskit::FSSyncFlags) {
  throw system::Errno(ENOSYS);
  co_return;
}

}  // namespace quarn::fsmodule
