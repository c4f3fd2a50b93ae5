// Each identity library is the build it names (compiled once per build).
#include <gtest/gtest.h>

#include "fsmodule/volume/build_identity.h"

namespace quarn::fsmodule {
namespace {

TEST(BUILD_SUITE, TheLinkedLibraryNamesItsBuild) {
  EXPECT_EQ(moduleBuildIdentity(), EXPECTED_BUILD);
  EXPECT_NE(kQuarnLocalBuild, kQuarnBuild);
}

}  // namespace
}  // namespace quarn::fsmodule
