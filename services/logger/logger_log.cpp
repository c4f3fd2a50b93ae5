/*
 * Fixes the subsystem and category of the service's records in one place.
 */
#include "services/logger/logger_log.h"

#include "platform/log/named_logger.h"

namespace quarn::logger {

const log::Logger& serviceLogger() {
  return log::loggerFor<"kx.quarn", "logger">();
}

}  // namespace quarn::logger
