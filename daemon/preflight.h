#pragma once
// Preflight: before an FSKit mount the daemon checks, as the requesting user,
// that both file-system module builds are installed and enabled. It starts
// its own executable again in the user's context,
//
//   launchctl asuser <uid> <daemon> preflight -u <uid>
//
// and the child drops to the user, checks and hands its verdict back as one
// result line ({"success":null} or {"failure":{"<case>":{}}}). The child's
// output is read while it runs.

#include <filesystem>
#include <string>
#include <variant>

#include "daemon/user.h"
#include "foundation/coding/codable.h"
#include "platform/process/process.h"
#include "platform/runtime/async.h"

namespace quarn::daemon::Preflight {

namespace Errors {
QN_CODABLE_EMPTY_CASE(fileSystemExtensionNotFound)
QN_CODABLE_EMPTY_CASE(fileSystemExtensionRequiresApproval)
QN_CODABLE_EMPTY_CASE(unknown)
}  // namespace Errors
using Error = std::variant<Errors::fileSystemExtensionNotFound, Errors::fileSystemExtensionRequiresApproval,
                           Errors::unknown>;

// The local build is checked first.
inline constexpr const char* moduleIdentities[] = {"kx.quarn.app.fsmodule.quarn-local", "kx.quarn.app.fsmodule.quarn"};

// launchctl asuser <uid> <daemonExecutable> <arguments...>
process::LaunchOptions daemonCommand(const User& user, const std::filesystem::path& daemonExecutable,
                                     std::vector<std::string> arguments);

// The daemon's side; throws Error. Every failure but a verdict of the child
// is logged ("Failed to run preflight result") and becomes `unknown`.
runtime::Async<void> run(User user, std::filesystem::path daemonExecutable);

// The child's side ("preflight -u <uid>"): drops to the user (status 1 and no
// result line when that fails), checks and writes the result line. Never returns.
[[noreturn]] void runChild(const User& user);

// The check itself, in the calling process; throws Error.
void check();

}  // namespace quarn::daemon::Preflight
