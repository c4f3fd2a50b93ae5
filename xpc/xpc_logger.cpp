/*
 * Returns the logger by reference, so callers share it without copying.
 */
#include "xpc/xpc_logger.h"

#include "platform/log/named_logger.h"

namespace quarn::qnxpc {

const log::Logger& xpcLogger() {
  return log::loggerFor<"kx.quarn", "xpc">();
}

}  // namespace quarn::qnxpc
