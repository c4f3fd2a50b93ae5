// The volume's folder in the local store: its place, its clearing, the
// mapping of volume paths, and the names it refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "disk/volume/virtual_store.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;

// The framework builds a new fixture for each test, so every test starts with an empty home
// directory and the store roots of one cannot disturb another.
class VirtualStore : public ::testing::Test {
protected:
  fs::path home() const { return folder.path(); }
  quarn::testing::TemporaryDirectory folder;
};

TEST_F(VirtualStore, TheMountPathNamesAFreshFolderBelowTheStore) {
  auto stale = home() / ".TamberDisk_Store/Volumes/Data/old/file";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "left over";
  VirtualStoreControler store(home(), "/Volumes/Data/");
  EXPECT_EQ(store.storePath(), (home() / ".TamberDisk_Store/Volumes/Data").string());
  EXPECT_TRUE(fs::is_directory(store.storePath()));
  EXPECT_FALSE(fs::exists(stale)) << "whatever was there is cleared";
  // A second store on the same mount path, now without the trailing slash, gets the same folder:
  // one that already exists is cleared and used again, not passed over for another root.
  EXPECT_EQ(VirtualStoreControler(home(), "/Volumes/Data").storePath(), store.storePath());
}

TEST_F(VirtualStore, VolumePathsMapBelowTheFolder) {
  VirtualStoreControler store(home(), "/Volumes/Data");
  EXPECT_EQ(*store.getVirtualPath("/"), store.storePath());
  EXPECT_EQ(*store.getVirtualPath("/a/b/"), store.storePath() + "/a/b");
  // The composed letter, bytes C3 A9, comes out as a plain e followed by the combining accent CC
  // 81: names are stored decomposed.
  EXPECT_EQ(*store.getVirtualPath("/caf\xC3\xA9"), store.storePath() + "/cafe\xCC\x81");
}

TEST_F(VirtualStore, RefusedVolumePaths) {
  VirtualStoreControler store(home(), "/Volumes/Data");
  // Dot components are refused, not resolved: "/a/.." would still end inside the folder and is
  // turned down all the same. The last three paths carry control bytes.
  for (const char* path : {"/..", "/../x", "/a/../../x", "/a/..", "/.", "/a/./b", "/a\nb", "/a/\x01", "/\x7f"}) {
    auto mapped = store.getVirtualPath(path);
    EXPECT_FALSE(mapped) << path << " mapped to " << mapped.value_or("");
  }
}

TEST_F(VirtualStore, RefusedMountPathsFailTheMount) {
  fs::create_directories(home() / "victim");
  std::ofstream(home() / "victim/keep") << "keep";
  // The first two would lead from the store root back to the victim folder in home, so the file in
  // it shows that nothing was cleared before the path was refused.
  for (const char* mountPath : {"/../victim", "/Volumes/../../victim", "/./x", "/Vol\tumes", "/", "", "relative"}) {
    EXPECT_THROW(VirtualStoreControler(home(), mountPath), VolumeError) << mountPath;
  }
  EXPECT_TRUE(fs::exists(home() / "victim/keep"));
}

TEST_F(VirtualStore, ClearingNeverFollowsASymbolicLink) {
  auto outside = home() / "outside";
  fs::create_directories(outside / "Volumes/Data");
  std::ofstream(outside / "Volumes/Data/keep") << "keep";
  fs::create_directory_symlink(outside, home() / ".TamberDisk_Store");
  VirtualStoreControler store(home(), "/Volumes/Data");
  // The first root is a link, so the store moves on to the next candidate name instead of working
  // through it.
  EXPECT_EQ(store.storePath(), (home() / ".TamberDisk_Store_0/Volumes/Data").string());
  EXPECT_TRUE(fs::exists(outside / "Volumes/Data/keep"));

  // A link as the last component is removed itself, not its target.
  fs::create_directories(home() / ".TamberDisk_Store_1/Volumes");
  // remove_all takes away the link and not what it points to, which frees the name for a real
  // directory with the link one level deeper.
  fs::remove_all(home() / ".TamberDisk_Store");
  fs::create_directories(home() / ".TamberDisk_Store/Volumes");
  fs::create_directory_symlink(outside / "Volumes/Data", home() / ".TamberDisk_Store/Volumes/Data");
  VirtualStoreControler again(home(), "/Volumes/Data");
  EXPECT_TRUE(fs::exists(outside / "Volumes/Data/keep"));
}

TEST_F(VirtualStore, AHundredCandidatesThenTheMountFails) {
  // A plain file where a store root should be makes that candidate fail.
  std::ofstream(home() / ".TamberDisk_Store") << "x";
  // With the plain name this blocks 99 candidates, suffixes 0 to 97 included, which leaves suffix
  // 98 as the hundredth.
  for (int i = 0; i < 98; ++i) std::ofstream(home() / (".TamberDisk_Store_" + std::to_string(i))) << "x";
  VirtualStoreControler last(home(), "/Volumes/Data");
  EXPECT_EQ(last.storePath(), (home() / ".TamberDisk_Store_98/Volumes/Data").string());
  fs::remove_all(home() / ".TamberDisk_Store_98");
  std::ofstream(home() / ".TamberDisk_Store_98") << "x";
  EXPECT_THROW(VirtualStoreControler(home(), "/Volumes/Data"), VolumeError);
  // The search ends at the hundredth candidate, so a further name is not even created.
  EXPECT_FALSE(fs::exists(home() / ".TamberDisk_Store_99"));
}

}  // namespace
}  // namespace quarn::disk
