#include "services/logger/logger_log.h"

namespace quarn::logger {

const log::Logger& serviceLogger() {
  static const log::Logger logger("kx.quarn", "logger");
  return logger;
}

}  // namespace quarn::logger
