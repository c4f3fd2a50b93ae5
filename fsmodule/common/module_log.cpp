#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule {

const log::Logger& fsModuleLog() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "fsmodule");
  return logger;
}

const log::Logger& appLog() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "app");
  return logger;
}

}  // namespace quarn::fsmodule
