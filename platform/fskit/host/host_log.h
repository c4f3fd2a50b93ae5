#pragma once
// The host's log channel.

#include "platform/log/logger.h"

namespace quarn::fskit::host {

const log::Logger& hostLog();

}  // namespace quarn::fskit::host
