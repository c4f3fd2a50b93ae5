#pragma once
// The logger service's log: subsystem "kx.quarn", category "logger".

#include "platform/log/logger.h"

namespace quarn::logger {

const log::Logger& serviceLogger();

}  // namespace quarn::logger
