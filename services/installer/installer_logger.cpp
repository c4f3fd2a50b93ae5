#include "services/installer/installer_logger.h"

namespace quarn::installer {

const log::Logger& installerLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "installer");
  return logger;
}

}  // namespace quarn::installer
