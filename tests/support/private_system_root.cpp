/*
 * Swaps the system root in two places, the environment and the in-process override, and undoes
 * both on destruction.
 */
#include "tests/support/private_system_root.h"

#include <cstdlib>

#include "platform/system/system_paths.h"

namespace quarn::testing {

PrivateSystemRoot::PrivateSystemRoot() {
  // An unset variable leaves previous_ empty, so the destructor removes the setting instead of
  // leaving an empty one.
  if (const char* setting = std::getenv("QUARN_SYSTEM_ROOT")) previous_ = setting;
  ::setenv("QUARN_SYSTEM_ROOT", path().c_str(), 1);
  system::setSystemRootForTesting(path());
}

// The program's own root comes back through its setting.
PrivateSystemRoot::~PrivateSystemRoot() {
  if (previous_) {
    ::setenv("QUARN_SYSTEM_ROOT", previous_->c_str(), 1);
  } else {
    ::unsetenv("QUARN_SYSTEM_ROOT");
  }
  system::setSystemRootForTesting(std::nullopt);
}

}  // namespace quarn::testing
