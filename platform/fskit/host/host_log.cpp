/*
 * Gives the host's code the one logger its messages go to.
 */
#include "platform/fskit/host/host_log.h"

#include "platform/log/named_logger.h"

namespace quarn::fskit::host {

const log::Logger& hostLog() {
  return log::loggerFor<"kx.quarn.fskit", "host">();
}

}  // namespace quarn::fskit::host
