#include "platform/fskit/host/host_log.h"

namespace quarn::fskit::host {

const log::Logger& hostLog() {
  static const log::Logger instance("kx.quarn.fskit", "host");
  return instance;
}

}  // namespace quarn::fskit::host
