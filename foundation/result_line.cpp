/*
 * Writes a result line to a descriptor and logs write or encoding failures before the exception
 * goes on to the caller.
 */
#include "foundation/result_line.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "foundation/foundation_logger.h"
#include "platform/system/fd_io.h"

namespace quarn::foundation::detail {

namespace {
void writeAll(int fd, std::string_view bytes) {
  if (!system::writeAll(fd, bytes))
    throw std::system_error(errno, std::generic_category(), "Writing the result line failed");
}
}  // namespace

void rethrowEncodingFailure(const std::exception& error) {
  foundationLogger().error("Failed to encode result: %@", error);
  // Rethrows the exception being handled with its type intact; outside a catch block this would
  // terminate the process.
  throw;
}

void writeResultLine(int fd, std::string_view text) {
  try {
    writeAll(fd, text);
    writeAll(fd, "\n");
  } catch (const std::system_error& error) {
    foundationLogger().error("Failed to encode result: %@", error);
    throw;
  }
}

}  // namespace quarn::foundation::detail
