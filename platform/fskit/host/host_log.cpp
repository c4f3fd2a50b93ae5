#include "platform/fskit/host/host_log.h"

namespace quarn::fskit::host {

const log::Logger& hostLog() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& instance = *new log::Logger("kx.quarn.fskit", "host");
  return instance;
}

}  // namespace quarn::fskit::host
