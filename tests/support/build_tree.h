#pragma once
// Programs and files of the build that made the running test: paths compiled
// into tests are relative to the build folder (the nearest folder above this
// executable that holds CMakeCache.txt), so that no clone's absolute path
// reaches a compiler command line and the compiler cache serves every clone
// alike. CMake passes them as quarn_test_programs(<target> <MACRO> <program>).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::testing {

inline const std::filesystem::path& buildFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    for (auto candidate = executable.parent_path(); !candidate.empty(); candidate = candidate.parent_path()) {
      if (std::filesystem::exists(candidate / "CMakeCache.txt")) return candidate;
      if (candidate == candidate.root_path()) break;
    }
    throw std::runtime_error(executable.string() +
                             " is not inside a build folder (none above it holds CMakeCache.txt); run the test "
                             "from the build tree it was built in");
  }();
  return folder;
}

// `relative` (a path the build gave, relative to its folder) made absolute.
inline std::string builtFile(std::string_view relative) { return (buildFolder() / relative).string(); }

}  // namespace quarn::testing
