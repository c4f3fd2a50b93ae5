#pragma once
// The operating-system version that behaviour is gated on. Read once per
// process from QUARN_SYSTEM_VERSION (for example "26.0" or "15.4"); unset
// means 27.0, the newest behaviour. A malformed value stops the program at
// start-up with a message that says how to fix it.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quarn::system {

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
  bool atLeast(int maj, int min = 0, int pat = 0) const { return *this >= SystemVersion{maj, min, pat}; }
  std::string toString() const;
};

inline constexpr SystemVersion kDefaultSystemVersion{27, 0, 0};

// "26", "26.0", "15.4.1"; digits only, at most three parts, each below 1000.
tl::expected<SystemVersion, std::string> parseSystemVersion(std::string_view text);

// The process's version: QUARN_SYSTEM_VERSION, else the first line of the
// system root's etc/quarn/system-version, else the default; or the test
// override.
// A malformed setting writes a clear error to standard error and exits with 78.
SystemVersion systemVersion();

// Tests run both sides of a gate in one process. nullopt restores the setting.
void setSystemVersionForTesting(std::optional<SystemVersion> version);

}  // namespace quarn::system
