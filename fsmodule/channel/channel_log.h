#pragma once
#include "platform/log/logger.h"

namespace quarn::channel {
// The FUSE channel's logger: subsystem "kx.quarn", category "channel".
const log::Logger& channelLogger();
}  // namespace quarn::channel
