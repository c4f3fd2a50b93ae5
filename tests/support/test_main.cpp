// Every unit-test binary runs with its own system root, so the log store and
// every platform path stay inside a temporary folder; child processes inherit
// it through QUARN_SYSTEM_ROOT.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system/system_paths.h"
#include "tests/support/temporary_directory.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test's child runs this program again and dies before it could
  // remove a root of its own: it works in the root of the test that started
  // it, which that test removes.
  const char* inherited = std::getenv("QUARN_SYSTEM_ROOT");
  if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited != nullptr) {
    quarn::system::setSystemRootForTesting(std::filesystem::path(inherited));
    return RUN_ALL_TESTS();
  }
  quarn::testing::TemporaryDirectory root("quarn-root");
  ::setenv("QUARN_SYSTEM_ROOT", root.path().c_str(), 1);
  quarn::system::setSystemRootForTesting(root.path());
  return RUN_ALL_TESTS();
}
