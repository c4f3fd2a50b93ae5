#pragma once
#include "platform/log/logger.h"

namespace quarn::qnxpc {

// The messaging layer's log: subsystem "kx.quarn", category "xpc".
const log::Logger& xpcLogger();

}  // namespace quarn::qnxpc
