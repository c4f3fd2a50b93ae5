#include "daemon/daemon_logger.h"

namespace quarn::daemon {

const log::Logger& daemonLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "daemon");
  return logger;
}

}  // namespace quarn::daemon
