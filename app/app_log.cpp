/*
 * Sends each message to the logger first, then writes a copy, with its line feed appended, to
 * descriptor 2.
 */
#include "app/app_log.h"

#include <string>

#include "platform/log/named_logger.h"
#include "platform/system/fd_io.h"

namespace quarn::app {

const log::Logger& appLogger() {
  return log::loggerFor<"kx.quarn", "app">();
}

void report(log::Level level, std::string_view message) {
  appLogger().log(level, "%s", message);
  std::string line(message);
  line += '\n';
  system::writeAll(2, line);
}

}  // namespace quarn::app
