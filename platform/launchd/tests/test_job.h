#pragma once
// The job program of the launchd tests, built beside each test executable.

#include <filesystem>

namespace quarn::launchd {

inline std::filesystem::path testJobProgram() {
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "launchd_test_job";
}

}  // namespace quarn::launchd
