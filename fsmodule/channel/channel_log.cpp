/*
 * Fetches the channel's logger by names fixed at compile time.
 */
#include "fsmodule/channel/channel_log.h"

#include "platform/log/named_logger.h"

namespace quarn::channel {
const log::Logger& channelLogger() {
  return log::loggerFor<"kx.quarn", "channel">();
}
}  // namespace quarn::channel
