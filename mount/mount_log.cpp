#include "mount/mount_log.h"

#include <unistd.h>

#include <string>

#include "platform/log/named_logger.h"

namespace quarn::mount {

const log::Logger& mountLogger() {
  return log::loggerFor<"kx.quarn", "mount">();
}

void logCallError(std::string_view function, std::string_view message) {
  mountLogger().error("%s", std::string(message));
  std::string line = "QNMount: ";
  line.append(function).append(": ").append(message).append("\n");
  // One write, so concurrent lines do not interleave; a failure is of no use
  // to report anywhere.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quarn::mount
