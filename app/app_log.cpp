#include "app/app_log.h"

#include <string>

#include "platform/system/fd_io.h"

namespace quarn::app {

const log::Logger& appLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "app");
  return logger;
}

void report(log::Level level, std::string_view message) {
  appLogger().log(level, "%s", message);
  std::string line(message);
  line += '\n';
  system::writeAll(2, line);
}

}  // namespace quarn::app
