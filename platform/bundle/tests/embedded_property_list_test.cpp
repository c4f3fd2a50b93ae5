/*
 * Reads property lists out of real executables, mostly the running test program itself, and checks
 * how Bundle uses them. The program acts both as a bare executable and, copied into an app folder,
 * as part of a bundle, which shows when the embedded dictionary counts and when the bundle's own
 * does.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/bundle/bundle.h"
#include "platform/bundle/embedded_property_list.h"
#include "tests/support/temporary_directory.h"

// This test program carries tests/support/bare_program_info.plist and
// bare_program_launchd.plist as its own embedded property lists.

namespace quarn::bundle {
namespace {

// Resolving the link gives the program's real path, which the path comparisons below need.
std::filesystem::path self() { return std::filesystem::canonical("/proc/self/exe"); }

TEST(EmbeddedPropertyList, BothListsAreReadBackFromTheExecutable) {
  auto info = embeddedPropertyList(self(), infoPlistSection);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->find("CFBundleIdentifier"), PropertyList("kx.quarn.filesystems.quarn.tests"));
  EXPECT_EQ(*info->find("CFBundleSupportedPlatforms"), PropertyList(PropertyList::Array{"MacOSX"}));

  auto job = embeddedPropertyList(self(), launchdPlistSection);
  ASSERT_TRUE(job);
  // Compares the whole dictionary, so an extra or missing key in the job fails as well.
  EXPECT_EQ(*job, PropertyList(PropertyList::Dictionary{
                       {"Label", "kx.quarn.tests.bare-program"},
                       {"EnableTransactions", true},
                       {"MachServices", PropertyList::Dictionary{{"kx.quarn.tests.bare-program.xpc", true}}},
                   }));
}

TEST(EmbeddedPropertyList, MainOfABareProgramIsItsFolderWithTheEmbeddedDictionary) {
  const auto& main = Bundle::main();
  ASSERT_EQ(main.identifier(), "kx.quarn.filesystems.quarn.tests");
  EXPECT_EQ(*main.object("CFBundleVersion"), PropertyList("11"));
  // A bare program has no bundle folder, so its path is the directory it lies in.
  EXPECT_EQ(main.path(), self().parent_path());
  EXPECT_EQ(main.bareExecutable(), self());
  EXPECT_EQ(main.executablePath(), self());
}

TEST(EmbeddedPropertyList, FilesWithoutListsGiveNothingOrAnEmptyDictionary) {
  testing::TemporaryDirectory dir("embedded");
  // A script is no ELF file, so it stands for programs that cannot carry a section.
  auto script = dir.path() / "script";
  std::ofstream(script) << "#!/bin/sh\n";
  EXPECT_EQ(embeddedPropertyList(script, infoPlistSection), std::nullopt);
  EXPECT_EQ(embeddedPropertyList(dir.path() / "missing", infoPlistSection), std::nullopt);
  // Here the file is a proper ELF file and only the section is absent.
  EXPECT_EQ(embeddedPropertyList(self(), "__other_plist"), std::nullopt);

  auto bare = Bundle::openBare(script);
  ASSERT_TRUE(bare);
  // A default PropertyList is an empty dictionary, so a bare program without a list still has a
  // dictionary to search.
  EXPECT_EQ(bare->infoDictionary(), PropertyList());
  EXPECT_EQ(bare->executablePath(), script);
  EXPECT_FALSE(Bundle::openBare(dir.path()));  // a folder is no executable
}

TEST(EmbeddedPropertyList, AnExecutableInsideABundleBelongsToTheBundle) {
  testing::TemporaryDirectory dir("embedded");
  auto app = dir.path() / "Tool.app";
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  writePropertyList(app / "Contents" / "Info.plist", PropertyList::Dictionary{{"CFBundleIdentifier", "kx.quarn.tool"}});
  // The copy brings its embedded lists along, so two identifiers compete here and the test can
  // tell which one is used.
  std::filesystem::copy_file(self(), app / "Contents" / "MacOS" / "tool");

  auto bundle = Bundle::forExecutable(app / "Contents" / "MacOS" / "tool");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), app);
  EXPECT_EQ(bundle->identifier(), "kx.quarn.tool");  // the bundle's Info.plist, not the embedded one
  EXPECT_FALSE(bundle->bareExecutable());
}

}  // namespace
}  // namespace quarn::bundle
