#pragma once
// The log tool's command line as the logger service runs it, and the
// "Executing" line that tells the client what runs.

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/installer_logger_methods.h"

namespace quarn::logger {

// mode, "--debug", "--info", "--predicate", "subsystem in { 'com.apple.FSKit',
// 'com.apple.LiveFS', 'kx.quarn' }", "--color", "always" or "none".
std::vector<std::string> logToolArguments(qnxpc::XPCMethod::StartLog::Mode mode, bool enableColor);

// The executable and the arguments separated by blanks; an element with
// white space is put in double quotes, its backslashes doubled and its double
// quotes escaped with a backslash.
std::string commandDescription(std::string_view executable, const std::vector<std::string>& arguments);

}  // namespace quarn::logger
