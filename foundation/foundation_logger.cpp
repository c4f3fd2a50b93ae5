/*
 * Forwards to loggerFor with subsystem and category fixed as template arguments.
 */
#include "foundation/foundation_logger.h"

#include "platform/log/named_logger.h"

namespace quarn::foundation {

const log::Logger& foundationLogger() {
  return log::loggerFor<"kx.quarn", "foundation">();
}

}  // namespace quarn::foundation
