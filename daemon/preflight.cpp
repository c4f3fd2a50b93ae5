/*
 * Runs the preflight on both sides of a process boundary. In the daemon, run() starts the
 * executable again through launchctl and turns the child's outcome into a normal return or a
 * thrown Error. In the child, runChild() must give up root before it calls check(), so that the
 * modules are looked up as the user and not as root.
 */
#include "daemon/preflight.h"

#include <grp.h>
#include <unistd.h>

#include "daemon/child_deadline.h"
#include "daemon/daemon_logger.h"
#include "daemon/installed_modules.h"
#include "foundation/process_result.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/system/system_version.h"

namespace quarn::daemon::Preflight {

namespace {

// The first entry with the identifier decides and later duplicates are not looked at; an empty
// list ends as not found.
void assertEnabled(const std::string& identifier, const std::vector<InstalledModule>& modules) {
  for (const auto& module : modules) {
    if (module.identifier != identifier) continue;
    if (!module.enabled) {
      daemonLogger().error("File system extension %s not enabled", identifier);
      throw Error(Errors::fileSystemExtensionRequiresApproval{});
    }
    return;
  }
  daemonLogger().error("File system extension %s not found", identifier);
  throw Error(Errors::fileSystemExtensionNotFound{});
}

void dropPrivileges(const User& user) {
  // The order matters: after setuid has given up root, initgroups and setgid would no longer be
  // permitted.
  if (::initgroups(user.name.c_str(), user.primaryGroupID) != 0 || ::setgid(user.primaryGroupID) != 0 ||
      ::setuid(user.userID) != 0) {
    daemonLogger().error("%s", "Failed to drop privileges");
    // Going on as root would give a verdict for the wrong user, so the child ends here without
    // one.
    std::_Exit(1);
  }
}

}  // namespace

process::LaunchOptions daemonCommand(const User& user, const std::filesystem::path& daemonExecutable,
                                     std::vector<std::string> arguments) {
  process::LaunchOptions options;
  options.executable = system::systemPath(system::SystemPath::launchControlTool).string();
  options.arguments = {"asuser", user.argument(), daemonExecutable.string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return ChildDeadline::limited(std::move(options));
}

runtime::Async<void> run(User user, std::filesystem::path daemonExecutable) {
  std::vector<std::string> arguments{"preflight", "-u", user.argument()};
  process::LaunchOptions command = daemonCommand(user, daemonExecutable, std::move(arguments));
  std::optional<foundation::Outcome<void, Error>> outcome;
  try {
    outcome = co_await foundation::runDecode<void, Error>(std::move(command));
  } catch (const std::exception&) {
    // RunDecodeError is logged by the runner; the verdict is unknown.
  }
  // Empty means no verdict could be read. A present outcome may still hold the child's Error,
  // which is passed on unchanged.
  if (!outcome) {
    daemonLogger().error("Failed to run preflight result");
    throw Error(Errors::unknown{});
  }
  if (!*outcome) throw outcome->error();
}

void check() {
  // Systems before 26 pass without any module being looked up.
  if (!system::systemVersion().atLeast(26)) return;
  std::vector<InstalledModule> modules;
  try {
    modules = installedModules();
  } catch (const std::exception& error) {
    daemonLogger().error("Failed to retreive installed file system extensions: %@", error);
    throw Error(Errors::unknown{});
  }
  for (const char* identifier : moduleIdentities) assertEnabled(identifier, modules);
}

void runChild(const User& user) {
  dropPrivileges(user);
  runtime::blockingWait(foundation::perform<void, Error>([]() -> runtime::Async<void> {
    check();
    co_return;
  }));
  std::_Exit(1);  // perform() ends the process itself
}

}  // namespace quarn::daemon::Preflight
