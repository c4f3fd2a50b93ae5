#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule {

const log::Logger& fsModuleLog() {
  static const log::Logger logger("kx.quarn", "fsmodule");
  return logger;
}

const log::Logger& appLog() {
  static const log::Logger logger("kx.quarn", "app");
  return logger;
}

}  // namespace quarn::fsmodule
