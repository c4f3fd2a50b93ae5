#include <cstdlib>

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
