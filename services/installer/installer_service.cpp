/*
 * Turns one install request into up to two steps that share a list of failed identifiers: helpers
 * append first, then extensions, and a list still empty at the end means success.
 * registerInstallMethod() ties the request to an environment, which standard() fills with the
 * uptime clock, the real blessing call and the main bundle's path.
 */
#include "services/installer/installer_service.h"

#include "platform/launchd/job_blessing.h"
#include "platform/system/system_version.h"
#include "platform/xpc/service_launcher.h"
#include "services/installer/file_system_extension.h"
#include "services/installer/installer_logger.h"
#include "services/installer/privileged_helper.h"

namespace quarn::installer {

using namespace qnxpc::XPCMethod;

InstallEnvironment InstallEnvironment::standard() {
  // Static because the environment holds only a pointer to it, which has to stay valid after this
  // function returns.
  static const time::UptimeClock uptime;
  InstallEnvironment environment;
  environment.clock = &uptime;
  environment.bless = [](const PrivilegedHelper& helper) { helper.bless(); };
  environment.serviceBundle = xpc::mainBundlePath();
  return environment;
}

runtime::Async<qnxpc::Outcome<void, Install::Failure>> install(Install::Input input,
                                                              const InstallEnvironment& environment) {
  std::vector<std::string> failed;
  if (input.components.contains(Install::Components::privilegedHelpers())) {
    installerLogger().info("Install privileged helpers");
    co_await installPrivilegedHelpers(input.force, failed, environment);
  }
  if (system::systemVersion().atLeast(15, 4) && input.components.contains(Install::Components::fileSystemExtensions())) {
    installerLogger().info("Install file system extensions");
    co_await installFileSystemExtensions(input.force, failed, environment);
  }
  if (failed.empty()) co_return qnxpc::Outcome<void, Install::Failure>();
  co_return tl::unexpected<Install::Failure>(Install::installingComponentsFailed{std::move(failed)});
}

void registerInstallMethod(qnxpc::XPCDispatcher& dispatcher, std::shared_ptr<const InstallEnvironment> environment) {
  // The captured shared pointer keeps the environment alive for as long as the handler is stored;
  // install() itself takes only a reference.
  dispatcher.registerMethod(Install::descriptor(), [environment](Install::Input input) {
    return install(std::move(input), *environment);
  });
}

}  // namespace quarn::installer
