/*
 * Fetches the daemon's logger, its subsystem and category fixed as template arguments.
 */
#include "daemon/daemon_logger.h"

#include "platform/log/named_logger.h"

namespace quarn::daemon {

const log::Logger& daemonLogger() {
  return log::loggerFor<"kx.quarn", "daemon">();
}

}  // namespace quarn::daemon
