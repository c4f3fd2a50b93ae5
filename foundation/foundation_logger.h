#pragma once
// The library's log channel: subsystem "kx.quarn", category "foundation".

#include "platform/log/logger.h"

namespace quarn::foundation {

const log::Logger& foundationLogger();

}  // namespace quarn::foundation
