// The host's calls made directly, against a volume in memory.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "platform/fskit/host/test_driver.h"
#include "platform/fskit/host/tests/memory_volume.h"

namespace quarn::fskit::host {
namespace {

using testing::MemoryVolume;

class DriverTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(driver_.start()); }

  // Every lookup the volume handed out was reclaimed exactly once.
  void expectEverythingGivenBack() {
    ASSERT_TRUE(driver_.stop());
    for (const auto& [id, lookups] : volume_->outstandingLookups()) {
      ADD_FAILURE() << "item " << id << " still holds " << lookups << " lookups";
    }
    EXPECT_EQ(volume_->staleReclaims(), 0u);
    EXPECT_TRUE(volume_->unmounted());
    EXPECT_TRUE(volume_->deactivated());
  }

  std::shared_ptr<MemoryVolume> volume_ = std::make_shared<MemoryVolume>();
  TestDriver driver_{volume_};
};

TEST_F(DriverTest, FilesAreMadeWrittenReadListedRenamedOverAndRemoved) {
  const Caller caller{501, 20, 77};
  auto a = driver_.make(kRootNode, "a", S_IFREG | 0640, caller);
  auto b = driver_.make(kRootNode, "b", S_IFREG | 0600, caller);
  auto dir = driver_.make(kRootNode, "d", S_IFDIR | 0755, caller);
  ASSERT_TRUE(a && b && dir);
  EXPECT_EQ(a->attributes.st_mode, S_IFREG | 0640);
  EXPECT_EQ(a->attributes.st_uid, 501u);
  EXPECT_EQ(a->attributes.st_gid, 20u);
  EXPECT_TRUE(S_ISDIR(dir->attributes.st_mode));
  EXPECT_EQ(driver_.make(kRootNode, "a", S_IFREG | 0600).error(), EEXIST);

  ASSERT_EQ(driver_.write(a->node, 0, "hello").value(), 5u);
  ASSERT_EQ(driver_.write(a->node, 5, " world").value(), 6u);
  EXPECT_EQ(driver_.read(a->node, 0, 100).value(), "hello world");
  EXPECT_EQ(driver_.read(a->node, 6, 3).value(), "wor");
  EXPECT_EQ(driver_.getattr(a->node)->st_size, 11);
  EXPECT_EQ(driver_.list(kRootNode).value(), (std::vector<std::string>{"a", "b", "d"}));

  // Renaming over "b" names "b" to the volume as the item it replaces.
  ASSERT_TRUE(driver_.rename(kRootNode, "a", kRootNode, "b"));
  EXPECT_EQ(driver_.list(kRootNode).value(), (std::vector<std::string>{"b", "d"}));
  auto renamed = driver_.lookup(kRootNode, "b");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->node, a->node);
  EXPECT_EQ(driver_.rename(kRootNode, "b", kRootNode, "d", RENAME_NOREPLACE).error(), EEXIST);
  EXPECT_EQ(driver_.rename(kRootNode, "b", kRootNode, "x", RENAME_EXCHANGE).error(), EINVAL);
  EXPECT_EQ(driver_.rename(kRootNode, "nothing", kRootNode, "x").error(), ENOENT);

  ASSERT_TRUE(driver_.remove(kRootNode, "b"));
  EXPECT_EQ(driver_.lookup(kRootNode, "b").error(), ENOENT);
  EXPECT_EQ(volume_->callersOf("createItem").front().uid, 501u);

  // The "kernel" gives its lookups back: a, a again, b, d.
  driver_.forget(a->node, 2);
  driver_.forget(b->node, 1);
  expectEverythingGivenBack();
}

TEST_F(DriverTest, AnItemFoundJustBeforeItsReclaimIsLookedUpAgainAndTheLiveOneHandedOut) {
  auto made = driver_.make(kRootNode, "f", S_IFREG | 0644);
  ASSERT_TRUE(made);
  FSItemRef old = driver_.host().items().item(made->node);
  driver_.forget(made->node, 1);  // the kernel lets go: the item is reclaimed
  // A lookup that raced with the reclaim answers the old item object.
  volume_->answerNextLookupWith("f", old);
  auto again = driver_.lookup(kRootNode, "f");
  ASSERT_TRUE(again);
  EXPECT_NE(driver_.host().items().item(again->node), old);
  EXPECT_NE(again->node, made->node);
  driver_.forget(again->node, 1);
  expectEverythingGivenBack();
}

TEST_F(DriverTest, ExtendedAttributesLinksAndSymbolicLinks) {
  auto f = driver_.make(kRootNode, "f", S_IFREG | 0644);
  ASSERT_TRUE(f);
  auto& host = driver_.host();
  auto set = [&](const std::string& name, const std::string& value, int flags) {
    return TestDriver::wait<Done>([&](auto done) { host.setxattr(f->node, name, value, flags, {}, done); });
  };
  ASSERT_TRUE(set("user.a", "1", 0));
  EXPECT_EQ(set("user.a", "2", XATTR_CREATE).error(), EEXIST);
  EXPECT_EQ(set("user.b", "2", XATTR_REPLACE).error(), ENODATA);
  auto value = TestDriver::wait<std::string>([&](auto done) { host.getxattr(f->node, "user.a", {}, done); });
  EXPECT_EQ(value.value(), "1");
  ASSERT_TRUE(TestDriver::wait<Done>([&](auto done) { host.removexattr(f->node, "user.a", {}, done); }));
  auto names = TestDriver::wait<std::vector<std::string>>([&](auto done) { host.listxattr(f->node, {}, done); });
  EXPECT_TRUE(names.value().empty());

  auto link = TestDriver::wait<Entry>([&](auto done) { host.link(f->node, kRootNode, "g", {}, done); });
  ASSERT_TRUE(link);
  EXPECT_EQ(link->node, f->node);
  EXPECT_EQ(link->attributes.st_nlink, 2u);
  auto symlink = TestDriver::wait<Entry>([&](auto done) { host.symlink("f", kRootNode, "s", {}, done); });
  ASSERT_TRUE(symlink);
  EXPECT_TRUE(S_ISLNK(symlink->attributes.st_mode));
  auto target = TestDriver::wait<std::string>([&](auto done) { host.readlink(symlink->node, {}, done); });
  EXPECT_EQ(target.value(), "f");
  driver_.forget(f->node, 2);
  driver_.forget(symlink->node, 1);
  expectEverythingGivenBack();
}

// The kernel sends RELEASE on its own schedule: a reader's release may come
// while a writer's open of the same file is still under way. The release
// keeps the modes the open is getting; should the volume refuse the open,
// the host gives them back, or the volume holds a handle nobody has open.
TEST_F(DriverTest, AReleaseDuringAnOpenKeepsTheModesTheOpenIsGetting) {
  auto f = driver_.make(kRootNode, "f", S_IFREG | 0644);
  ASSERT_TRUE(f);
  auto& host = driver_.host();
  auto open = [&](int flags, Completion<Done> done) { host.open(f->node, flags, {}, std::move(done)); };
  auto release = [&](int flags) {
    return TestDriver::wait<Done>([&](auto done) { host.release(f->node, flags, {}, done); });
  };
  // A reader's release while a writer's open waits for the volume, which
  // answers it with `refusal` (0: opened).
  auto releaseDuringAWritersOpen = [&](int refusal) {
    EXPECT_TRUE(TestDriver::wait<Done>([&](auto done) { open(O_RDONLY, done); }));
    volume_->holdReadsOf("f");
    volume_->refuseOpensWith(refusal);
    auto writerOpened = std::make_shared<std::promise<Outcome<Done>>>();
    auto opened = writerOpened->get_future();
    open(O_WRONLY, [writerOpened](Outcome<Done> outcome) { writerOpened->set_value(outcome); });
    EXPECT_TRUE(release(O_RDONLY));
    EXPECT_EQ(volume_->openModesOf("f"), FSVolumeOpenModes::write) << "kept for the open under way";
    volume_->releaseReads();
    return opened.get();
  };

  ASSERT_TRUE(releaseDuringAWritersOpen(0));
  EXPECT_EQ(volume_->openModesOf("f"), FSVolumeOpenModes::write) << "the writer's handle was closed";
  ASSERT_TRUE(release(O_WRONLY));
  EXPECT_TRUE(volume_->openModesOf("f").isEmpty());
  // A release the host holds no open for closes everything and changes nothing.
  ASSERT_TRUE(release(O_RDWR));
  EXPECT_TRUE(volume_->openModesOf("f").isEmpty());

  EXPECT_EQ(releaseDuringAWritersOpen(EACCES).error(), EACCES);
  EXPECT_TRUE(volume_->openModesOf("f").isEmpty()) << "the refused open's modes were kept";
  driver_.forget(f->node, 1);
  expectEverythingGivenBack();
}

TEST_F(DriverTest, ANodeTheHostDoesNotHoldIsStale) {
  EXPECT_EQ(driver_.getattr(999).error(), ESTALE);
  EXPECT_EQ(driver_.lookup(999, "x").error(), ESTALE);
  expectEverythingGivenBack();
}

}  // namespace
}  // namespace quarn::fskit::host
