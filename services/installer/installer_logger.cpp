#include "services/installer/installer_logger.h"

namespace quarn::installer {

const log::Logger& installerLogger() {
  static const log::Logger logger("kx.quarn", "installer");
  return logger;
}

}  // namespace quarn::installer
