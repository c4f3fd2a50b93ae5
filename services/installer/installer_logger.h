#pragma once
// The installer service's log: subsystem "kx.quarn", category "installer".
// Every reason for a failure goes here; the client only learns identifiers.

#include "platform/log/logger.h"

namespace quarn::installer {

const log::Logger& installerLogger();

}  // namespace quarn::installer
