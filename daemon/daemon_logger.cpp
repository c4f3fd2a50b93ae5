#include "daemon/daemon_logger.h"

namespace quarn::daemon {

const log::Logger& daemonLogger() {
  static const log::Logger logger("kx.quarn", "daemon");
  return logger;
}

}  // namespace quarn::daemon
