#include "xpc/xpc_logger.h"

namespace quarn::qnxpc {

const log::Logger& xpcLogger() {
  static const log::Logger logger("kx.quarn", "xpc");
  return logger;
}

}  // namespace quarn::qnxpc
