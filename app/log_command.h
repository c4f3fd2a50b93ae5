#pragma once
// quarn log show|stream: hands standard output to the logger service, which
// runs the log tool into it; SIGINT and SIGTERM only ask the service to stop
// the tool ("log/stop", once). The command prints nothing of its own and
// always ends with exit status 0.

#include "catalogue/installer_logger_methods.h"
#include "platform/runtime/async.h"

namespace quarn::app {

// Whether the log tool should colour what it writes to `fd`: only on a
// terminal, and there not when TERM is "dumb" or NO_COLOR is set (an empty
// environment allows colour).
bool supportsColor(int fd, char** environment);

runtime::Async<void> runLog(qnxpc::XPCMethod::StartLog::Mode mode);

}  // namespace quarn::app
