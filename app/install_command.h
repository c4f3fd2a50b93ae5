#pragma once
// quarn install [-c|--components <name>...] [-f|--force]: asks the installer
// service to put the components in place. Exit status 0 when it did, 1 when
// it reports failed components, 255 when it cannot be asked.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/async.h"

namespace quarn::app {

// The words -c accepts, in their order.
const std::vector<std::string>& componentNames();
// The bit set of the names, in order: "privileged-helpers" 1,
// "file-system-extensions" 2, "all" replaces the set by 3.
std::int64_t componentBits(const std::vector<std::string>& names);

runtime::Async<int> runInstall(std::vector<std::string> names, bool force);

}  // namespace quarn::app
