#include "fsmodule/channel/channel_log.h"

namespace quarn::channel {
const log::Logger& channelLogger() {
  static const log::Logger logger("kx.quarn", "channel");
  return logger;
}
}  // namespace quarn::channel
