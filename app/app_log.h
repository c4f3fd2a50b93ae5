#pragma once
// The one way the host application reports anything in text: the message is
// logged (subsystem "kx.quarn", category "app") and written with a line feed
// to standard error in one write. Standard output carries only the JSON
// result line and the log tool's output.

#include <string_view>

#include "platform/log/logger.h"

namespace quarn::app {

const log::Logger& appLogger();

// Never fails: a failed write to standard error is ignored.
void report(log::Level level, std::string_view message);

}  // namespace quarn::app
