#include "foundation/foundation_logger.h"

namespace quarn::foundation {

const log::Logger& foundationLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "foundation");
  return logger;
}

}  // namespace quarn::foundation
