#pragma once
// The module ships as two builds of the same sources. They differ in who
// they are (bundle identifier, file-system type, the oldest system they run
// on) and in one rule: the build for the newer systems takes URL resources
// without asking the system version. Each program links exactly one of the
// two identity libraries, which defines moduleBuildIdentity(); code that
// needs the identity is given it, so that tests run both builds in one
// process.

#include <string_view>

#include "platform/system/system_version.h"

namespace quarn::fsmodule {

struct BuildIdentity {
  std::string_view bundleIdentifier;
  std::string_view fileSystemType;
  system::SystemVersion minimumSystemVersion;
  // URL resources are usable on every system version; otherwise only from
  // 26.0 on.
  bool acceptsURLResourcesOnEverySystem = false;

  // Whether this build takes a URL resource on the running system.
  bool acceptsURLResources() const {
    return acceptsURLResourcesOnEverySystem || system::systemVersion().atLeast(26, 0);
  }

  friend bool operator==(const BuildIdentity&, const BuildIdentity&) = default;
};

inline constexpr BuildIdentity kQuarnLocalBuild{"kx.quarn.app.fsmodule.quarn-local", "quarn-local", {15, 4, 0}, false};
inline constexpr BuildIdentity kQuarnBuild{"kx.quarn.app.fsmodule.quarn", "quarn", {26, 0, 0}, true};

// The identity of the build this program is (defined by the identity library
// it links).
const BuildIdentity& moduleBuildIdentity();

}  // namespace quarn::fsmodule
