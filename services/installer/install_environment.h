#pragma once
// What the installation steps take from their surroundings: the clock of the
// version query's deadline, the job-blessing call and the service's own
// bundle. The service runs with standard(); tests replace parts.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/time/clock.h"

namespace quarn::installer {

class PrivilegedHelper;

struct InstallEnvironment {
  const time::Clock* clock = nullptr;
  // Installs the helper's job; throws the reason when that fails.
  std::function<void(const PrivilegedHelper&)> bless;
  // The installer service's bundle (…/quarn.app/Contents/XPCServices/<name>.xpc).
  std::filesystem::path serviceBundle;

  // The uptime clock, PrivilegedHelper::bless and the main bundle.
  static InstallEnvironment standard();
};

}  // namespace quarn::installer
