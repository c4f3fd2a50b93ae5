#include "daemon/installed_modules.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/system/system_paths.h"

namespace quarn::daemon {

std::vector<InstalledModule> installedModules() {
  const auto file = system::systemPath(system::SystemPath::pluginRegistry);
  std::ifstream stream(file);
  if (!stream) return {};
  nlohmann::json registry = nlohmann::json::parse(stream);
  std::vector<InstalledModule> modules;
  for (const auto& plugin : registry.at("plugins")) {
    modules.push_back({plugin.at("identifier").get<std::string>(), plugin.at("enabled").get<bool>()});
  }
  return modules;
}

}  // namespace quarn::daemon
