/*
 * Reads the plug-in registry afresh on each call and keeps only each registration's identifier and
 * enabled flag, disabled ones included.
 */
#include "daemon/installed_modules.h"

#include "platform/tools/pluginkit/plugin_registry.h"

namespace quarn::daemon {

std::vector<InstalledModule> installedModules() {
  std::vector<InstalledModule> modules;
  for (const auto& registration : pluginkit::readRegistry()) {
    modules.push_back({registration.identifier, registration.enabled});
  }
  return modules;
}

}  // namespace quarn::daemon
