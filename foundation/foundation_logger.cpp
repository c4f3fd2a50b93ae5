#include "foundation/foundation_logger.h"

namespace quarn::foundation {

const log::Logger& foundationLogger() {
  static const log::Logger logger("kx.quarn", "foundation");
  return logger;
}

}  // namespace quarn::foundation
