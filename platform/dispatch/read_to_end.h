#pragma once
// Reads a descriptor to end of file from a task, through an FdSource, without
// blocking a thread. The descriptor is switched to non-blocking mode; it is
// not closed. The wait ignores the task's cancellation.

#include <string>

#include "platform/runtime/async.h"

namespace quarn::dispatch {

runtime::Async<std::string> readToEnd(int fd);

}  // namespace quarn::dispatch
