#pragma once
// The logger of the IPC library: subsystem "kx.quarn", category
// "platform.xpc".

#include "platform/log/named_logger.h"

namespace quarn::xpc {

inline const log::Logger& xpcLogger() { return log::loggerFor<"kx.quarn", "platform.xpc">(); }

}  // namespace quarn::xpc
