/*
 * Looks up the module's two loggers by subsystem and category, so callers repeat neither string.
 */
#include "fsmodule/common/module_log.h"

#include "platform/log/named_logger.h"

namespace quarn::fsmodule {

const log::Logger& fsModuleLog() {
  return log::loggerFor<"kx.quarn", "fsmodule">();
}

const log::Logger& appLog() {
  return log::loggerFor<"kx.quarn", "app">();
}

}  // namespace quarn::fsmodule
