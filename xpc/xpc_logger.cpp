#include "xpc/xpc_logger.h"

namespace quarn::qnxpc {

const log::Logger& xpcLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "xpc");
  return logger;
}

}  // namespace quarn::qnxpc
