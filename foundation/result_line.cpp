#include "foundation/result_line.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "foundation/foundation_logger.h"

namespace quarn::foundation::detail {

namespace {
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Writing the result line failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}
}  // namespace

void rethrowEncodingFailure(const std::exception& error) {
  foundationLogger().error("Failed to encode result: %@", error);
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
