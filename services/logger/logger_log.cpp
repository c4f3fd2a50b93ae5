#include "services/logger/logger_log.h"

namespace quarn::logger {

const log::Logger& serviceLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "logger");
  return logger;
}

}  // namespace quarn::logger
