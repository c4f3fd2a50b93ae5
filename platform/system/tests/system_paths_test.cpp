#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system/system_paths.h"

using namespace quarn::system;

TEST(SystemPaths, ResolveUnderTheRootExceptRealHostTools) {
  setSystemRootForTesting("/tmp/root-x");
  EXPECT_EQ(systemPath(SystemPath::fileSystemBundle), "/tmp/root-x/Library/Filesystems/quarn.fs");
  EXPECT_EQ(systemPath(SystemPath::mountTool), "/tmp/root-x/sbin/mount");
  EXPECT_EQ(systemPath(SystemPath::logTool), "/tmp/root-x/usr/bin/log");
  EXPECT_EQ(systemPath(SystemPath::sudoTool), "/usr/bin/sudo");
  EXPECT_EQ(systemPath(SystemPath::makeDirectoryTool), "/bin/mkdir");
  EXPECT_EQ(rootedPath("/Library/LaunchDaemons/kx.plist"), "/tmp/root-x/Library/LaunchDaemons/kx.plist");
  setSystemRootForTesting(std::nullopt);
}

TEST(SystemPathsDeathTest, RootSettingMustBeAbsolute) {
  EXPECT_EXIT(
      {
        setSystemRootForTesting(std::nullopt);
        ::setenv("QUARN_SYSTEM_ROOT", "relative/root", 1);
        (void)systemRoot();
      },
      ::testing::ExitedWithCode(78), "QUARN_SYSTEM_ROOT: \"relative/root\" is not an absolute path");
  EXPECT_EXIT(
      {
        setSystemRootForTesting(std::nullopt);
        ::unsetenv("QUARN_SYSTEM_ROOT");
        std::exit(systemRoot() == "/opt/quarn" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A death test's child runs the test program again and dies there: it works in
// the root of the test that started it instead of leaving a root of its own
// behind in the temporary folder. (The child runs this test's body again up to
// the death statement, so the scratch folder is one the child finds as is.)
TEST(SystemPathsDeathTest, AChildWorksInItsParentsRootAndLeavesNoFolderBehind) {
  const std::filesystem::path scratch = systemRoot() / "scratch";
  std::filesystem::create_directories(scratch);
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  const std::filesystem::path root = systemRoot();
  EXPECT_EXIT(std::exit(systemRoot() == root ? 0 : 1), ::testing::ExitedWithCode(0), "");
  if (previous != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) ADD_FAILURE() << "left behind: " << entry.path();
  std::filesystem::remove_all(scratch);
}
