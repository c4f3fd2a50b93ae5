#pragma once
// The system's plug-in registry tool (SystemPath::pluginKitTool), one process
// per operation, each awaited before the next starts.

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"

namespace quarn::installer::PluginKit {

// The paths at which `identifier` is registered: "-m -v -D -i <identifier>".
// Empty when the tool exits with another status than 0. The output is read
// while the tool runs, so any amount of it is fine. Throws when the tool
// cannot be started.
runtime::Async<std::vector<std::string>> paths(const std::string& identifier);
// "-a -v <path>": true when the tool exits with 0. Throws when it cannot start.
runtime::Async<bool> add(const std::string& path);
// "-r <path>": true when the tool exits with 0. Throws when it cannot start.
runtime::Async<bool> remove(const std::string& path);

// The non-empty text after the last tab of each line that has one.
std::vector<std::string> parsePaths(std::string_view output);

}  // namespace quarn::installer::PluginKit
