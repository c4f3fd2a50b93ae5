#pragma once
// The module's loggers: subsystem "kx.quarn", categories "fsmodule" (the
// volume code, items and adapters) and "app".

#include "platform/log/logger.h"

namespace quarn::fsmodule {

const log::Logger& fsModuleLog();
const log::Logger& appLog();

}  // namespace quarn::fsmodule
