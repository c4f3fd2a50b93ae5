#pragma once
// The failure of the launchd stand-in: a job list it refuses, a job it cannot
// start, a supervisor it cannot reach. The text names what failed and why.

#include <stdexcept>

namespace quarn::launchd {

class LaunchdError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace quarn::launchd
