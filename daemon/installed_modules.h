#pragma once
// The file-system module builds the system knows, as the preflight child sees
// them: the plug-in registry of the system root.

#include <string>
#include <vector>

namespace quarn::daemon {

struct InstalledModule {
  std::string identifier;
  bool enabled = false;
};

// Throws when the registry cannot be read.
std::vector<InstalledModule> installedModules();

}  // namespace quarn::daemon
