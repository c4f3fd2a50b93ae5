/*
 * Binds the installer's subsystem and category in one place for its sources.
 */
#include "services/installer/installer_logger.h"

#include "platform/log/named_logger.h"

namespace quarn::installer {

const log::Logger& installerLogger() {
  return log::loggerFor<"kx.quarn", "installer">();
}

}  // namespace quarn::installer
