#include "fsmodule/channel/channel_log.h"

namespace quarn::channel {
const log::Logger& channelLogger() {
  // Never destroyed: pool tasks log during exit.
  static const log::Logger& logger = *new log::Logger("kx.quarn", "channel");
  return logger;
}
}  // namespace quarn::channel
