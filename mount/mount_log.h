#pragma once
// The library's logging: `mountLogger()` (subsystem "kx.quarn", category
// "mount") for the transports and parsers, and the log sink of the C layer,
// which also writes "QNMount: <function>: <message>" to standard error.

#include <string_view>

#include "platform/log/logger.h"

namespace quarn::mount {

const log::Logger& mountLogger();

// One error line of a C function, named in the library's own declaration
// form ("QNChannelClose(_:)"), to the log and to standard error.
void logCallError(std::string_view function, std::string_view message);

}  // namespace quarn::mount
