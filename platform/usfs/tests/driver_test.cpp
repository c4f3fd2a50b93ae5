// The framework driven without the kernel: lifecycle and notifications, and
// requests turned into callbacks, through the in-process driver.

#include "platform/usfs/in_process_driver.h"

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/log/logger.h"
#include "platform/usfs/tests/lifecycle_recorder.h"
#include "platform/usfs/user_file_system.h"

namespace quarn::usfs {
namespace {

using testing::LifecycleRecorder;
using testing::MemoryDelegate;
using Events = std::vector<std::string>;

const std::vector<std::string> kDiskOptions = {"noreadahead", "negative_vncache", "entry_timeout=1.0",
                                               "fsname=Tamber Disk"};

// Members are built in this order and destroyed in reverse: the file system needs the delegate and
// the driver, and the recorder refers to the file system, so it goes first.
class DriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    delegate_->addFile("/a.txt", "alpha");
    delegate_->addFile("/b.txt", "bravo");
  }

  void mount(std::vector<std::string> options = kDiskOptions) {
    // With the last argument true the call does not stay to serve the volume, so tests learn the
    // outcome from the recorder.
    fileSystem_.mountAtPath("/mnt/volume", options, true, true);
  }
  void mountAndWait() {
    mount();
    ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemDidMount));
  }
  // Usable only once a mount has gone through, since the pointer is null before; it stays usable
  // after the unmount because the driver keeps it.
  VolumeOperations& volume() { return *driver_->volume(); }

  std::shared_ptr<MemoryDelegate> delegate_ = std::make_shared<MemoryDelegate>();
  std::shared_ptr<InProcessDriver> driver_ = std::make_shared<InProcessDriver>();
  KSUserFileSystem fileSystem_{delegate_, false, driver_};
  LifecycleRecorder recorder_{&fileSystem_, delegate_};
};

TEST_F(DriverTest, MountHearsWillMountFirstThenDidMountAndPassesTheOptions) {
  mountAndWait();
  EXPECT_EQ(delegate_->events(), (Events{"willMount", "kKSUserFileSystemDidMount"}));
  EXPECT_EQ(driver_->mountPoint(), "/mnt/volume");
  EXPECT_TRUE(driver_->mountOptions().noReadahead);
  EXPECT_EQ(driver_->mountOptions().fileSystemName, "Tamber Disk");
  EXPECT_EQ(fileSystem_.mountPath(), "/mnt/volume");
}

TEST_F(DriverTest, RefusedMountPostsMountFailedOnlyAndTheObjectCanMountAgain) {
  // Set before the mount and used up by it, so the mountAndWait below goes through on the same
  // driver.
  driver_->refuseNextMount(EACCES);
  mount();
  ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemMountFailed));
  EXPECT_NE(recorder_.failure().find("Permission denied"), std::string::npos) << recorder_.failure();
  mountAndWait();
  EXPECT_EQ(delegate_->events(), (Events{"willMount", "kKSUserFileSystemMountFailed", "willMount",
                                         "kKSUserFileSystemDidMount"}));
}

TEST_F(DriverTest, AnUnknownOptionFailsTheMountBeforeTheSystemIsAsked) {
  mount({"noreadahead", "bogus"});
  ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemMountFailed));
  EXPECT_NE(recorder_.failure().find("bogus"), std::string::npos) << recorder_.failure();
  // With no refusal set, the driver's mount would have stored the volume; null shows that it was
  // not asked.
  EXPECT_EQ(driver_->volume(), nullptr);
  EXPECT_EQ(recorder_.count(kKSUserFileSystemDidMount), 0u);
}

TEST_F(DriverTest, UnmountHearsWillUnmountThenDidUnmountAndLaterRequestsAreRefused) {
  mountAndWait();
  auto operations = driver_->volume();
  fileSystem_.unmount();
  ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemDidUnmount));
  EXPECT_EQ(delegate_->events(), (Events{"willMount", "kKSUserFileSystemDidMount", "willUnmount",
                                         "kKSUserFileSystemDidUnmount"}));
  EXPECT_EQ(operations->attributes("/a.txt", std::nullopt).error(), ENOTCONN);
}

TEST_F(DriverTest, AnUnmountFromOutsideStillHearsWillUnmountThenDidUnmount) {
  mountAndWait();
  // Goes straight to end(), past the session's unmount, so willUnmount has to be heard although
  // fileSystem_ was not asked to unmount.
  driver_->unmountFromOutside();
  ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemDidUnmount));
  EXPECT_EQ(delegate_->events(), (Events{"willMount", "kKSUserFileSystemDidMount", "willUnmount",
                                         "kKSUserFileSystemDidUnmount"}));
}

TEST_F(DriverTest, AVolumeInUseStaysMountedAndTheDelegateHearsWillUnmountOnce) {
  mountAndWait();
  driver_->setBusy(true);
  // Refused while busy: the driver logs an error and keeps mounted_ true. Two calls to unmount are
  // made in all, yet the expected events hold a single willUnmount.
  fileSystem_.unmount();
  EXPECT_TRUE(driver_->isMounted());
  driver_->setBusy(false);
  fileSystem_.unmount();
  ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemDidUnmount));
  EXPECT_EQ(delegate_->events(), (Events{"willMount", "kKSUserFileSystemDidMount", "willUnmount",
                                         "kKSUserFileSystemDidUnmount"}));
}

TEST_F(DriverTest, FilesLeftOpenAreReleasedBeforeDidUnmount) {
  mountAndWait();
  // The test does not release this file; the release has to come from the framework, between
  // willUnmount and DidUnmount.
  ASSERT_TRUE(volume().openFile("/a.txt", O_RDONLY).has_value());
  driver_->unmountFromOutside();
  ASSERT_TRUE(recorder_.waitFor(kKSUserFileSystemDidUnmount));
  EXPECT_EQ(delegate_->events(),
            (Events{"willMount", "kKSUserFileSystemDidMount", "open /a.txt handle #1", "willUnmount",
                    "release /a.txt handle #1", "kKSUserFileSystemDidUnmount"}));
}

// The reader gets handle #1 and the writer #2; of their two O_TRUNC flags only the writer's leads
// to a truncate event. A truncation by path carries no handle, one by file id carries that of its
// open.
TEST_F(DriverTest, TruncationsCarryTheHandleOfTheirOpenAndNoneByPath) {
  mountAndWait();
  const auto reader = volume().openFile("/a.txt", O_RDONLY | O_TRUNC);  // O_TRUNC without write access: no truncation
  const auto writer = volume().openFile("/a.txt", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(volume().truncate("/b.txt", 2, std::nullopt));
  // The writer's open has already emptied the file, so a size of 4 extends it with four zero
  // bytes, while /b.txt was cut from bravo to br.
  ASSERT_TRUE(volume().truncate("/a.txt", 4, *writer));
  EXPECT_EQ(delegate_->events(),
            (Events{"willMount", "kKSUserFileSystemDidMount", "open /a.txt handle #1", "open /a.txt handle #2",
                    "truncate /a.txt 0 handle #2", "truncate /b.txt 2 handle none", "truncate /a.txt 4 handle #2"}));
  EXPECT_EQ(delegate_->contentOf("/a.txt"), std::string(4, '\0'));
  EXPECT_EQ(delegate_->contentOf("/b.txt"), "br");
}

// A delegate that refuses truncations.
class NoTruncation final : public MemoryDelegate {
public:
  // Truncation reaches the delegate through setAttributes, so this makes an O_TRUNC fail after the
  // open itself has succeeded.
  CallbackResult<void> setAttributes(const AttributeDictionary&, const std::string&, const FileHandle&) override {
    return posixFailure(EROFS);
  }
};

TEST(DriverOpen, AFailedTruncationFailsTheOpenAndGivesItsFileBack) {
  auto delegate = std::make_shared<NoTruncation>();
  delegate->addFile("/a.txt", "alpha");
  auto driver = std::make_shared<InProcessDriver>();
  KSUserFileSystem fileSystem(delegate, false, driver);
  testing::LifecycleRecorder recorder(&fileSystem, delegate);
  fileSystem.mountAtPath("/m", {}, true, true);
  ASSERT_TRUE(recorder.waitFor(kKSUserFileSystemDidMount));
  EXPECT_EQ(driver->volume()->openFile("/a.txt", O_RDWR | O_TRUNC).error(), EROFS);
  // The caller got an error and no file id, so it could not release the file: the failed open must
  // give handle #1 back itself.
  EXPECT_EQ(driver->volume()->openFileCount(), 0u);
  EXPECT_EQ(delegate->events().back(), "release /a.txt handle #1");
}

TEST_F(DriverTest, ACreationOfANameThatExistsOpensItUnlessExclusive) {
  mountAndWait();
  // Fails without an event: the list below starts with the open of the second call.
  EXPECT_EQ(volume().createFile("/a.txt", 0644, O_WRONLY | O_CREAT | O_EXCL).error(), EEXIST);
  const auto opened = volume().createFile("/a.txt", 0644, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(opened) << opened.error();
  // Without the truncation the three bytes would overwrite only the start of alpha and leave
  // newha.
  EXPECT_EQ(volume().write("/a.txt", *opened, std::string_view("new"), 0), 3u);
  EXPECT_EQ(delegate_->contentOf("/a.txt"), "new");
  const auto events = delegate_->events();
  EXPECT_EQ(Events(events.begin() + 2, events.end()), (Events{"open /a.txt handle #1", "truncate /a.txt 0 handle #1"}));
}

TEST_F(DriverTest, RenameFlagsReachTheDelegateAsMoveOptions) {
  mountAndWait();
  // Refused because /b.txt exists, but still recorded as a move with option 2. The exchange then
  // leaves bravo in /a.txt and alpha in /b.txt, and the plain rename carries bravo on to /c.txt.
  EXPECT_EQ(volume().rename("/a.txt", "/b.txt", RENAME_NOREPLACE).error(), EEXIST);
  ASSERT_TRUE(volume().rename("/a.txt", "/b.txt", RENAME_EXCHANGE));
  ASSERT_TRUE(volume().rename("/a.txt", "/c.txt", 0));
  // moveOptionsForRenameFlags gives nullopt for this flag, so the delegate is not called and no
  // fourth move is listed.
  EXPECT_EQ(volume().rename("/b.txt", "/d.txt", RENAME_WHITEOUT).error(), EINVAL);
  const auto events = delegate_->events();
  EXPECT_EQ(Events(events.begin() + 2, events.end()),
            (Events{"move /a.txt /b.txt options 2", "move /a.txt /b.txt options 1", "move /a.txt /c.txt options 0"}));
  EXPECT_EQ(delegate_->contentOf("/b.txt"), "alpha");
  EXPECT_EQ(delegate_->contentOf("/c.txt"), "bravo");
}

TEST_F(DriverTest, ReadsWritesListingsAndVolumeAttributes) {
  mountAndWait();
  const auto created = volume().createFile("/new.txt", 0600, O_WRONLY | O_CREAT);
  ASSERT_TRUE(created);
  const std::string text = "written";
  // The path may be empty here and in the release: the file id alone finds the open file.
  EXPECT_EQ(volume().write("", *created, text, 0), text.size());
  volume().release("", *created);
  const auto opened = volume().openFile("/new.txt", O_RDONLY);
  ASSERT_TRUE(opened);
  char buffer[16];
  // Seven bytes are stored, so from offset 2 there are 7 - 2 = 5 to read, though the buffer holds
  // 16.
  EXPECT_EQ(volume().read("/new.txt", *opened, buffer, 2), 5u);
  EXPECT_EQ(std::string(buffer, 5), "itten");
  EXPECT_EQ(volume().attributes("/new.txt", std::nullopt)->st_mode, S_IFREG | 0600);
  EXPECT_EQ(volume().attributes("/new.txt", std::nullopt)->st_size, 7);
  EXPECT_EQ(volume().attributes("/nothing", std::nullopt).error(), ENOENT);
  EXPECT_EQ(*volume().directoryContents("/"), (std::vector<std::string>{"a.txt", "b.txt", "new.txt"}));
  // 247 is not the 255 that statvfsFromAttributes falls back to, so the length was taken from the
  // attributes.
  EXPECT_EQ(volume().fileSystemAttributes("/")->f_namemax, 247u);
  EXPECT_EQ(volume().extendedAttribute("/a.txt", "user.x").error(), ENODATA);
  ASSERT_TRUE(volume().exchangeData("/a.txt", "/b.txt"));
  EXPECT_EQ(delegate_->contentOf("/a.txt"), "bravo");
}

// A delegate that lies and fails in every way a peer can.
class HostileDelegate final : public MemoryDelegate {
public:
  CallbackResult<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string&) override {
    // Only ok may reach a program: the others are empty, the two dot entries, or hold a slash or a
    // NUL. The explicit length 5 keeps the NUL inside the string; without it the name would end as
    // nul.
    return std::vector<std::string>{"ok", "", ".", "..", "a/b", std::string("nul\0x", 5)};
  }
  CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const FileHandle&, std::span<char> buffer,
                                              std::int64_t) override {
    if (path == "/throws") throw std::runtime_error("broken read");
    if (path == "/throws-int") throw 42;
    if (path == "/too-many") return static_cast<std::int32_t>(buffer.size() + 1);
    if (path == "/negative") return -7;
    // Error numbers outside the range of errno values, one too large and one negative; /minus
    // takes the second.
    return posixFailure(path == "/huge-errno" ? 100000 : -3);
  }
  CallbackResult<AttributeDictionary> attributesOfItemAtPath(const std::string& path, const FileHandle&) override {
    if (path == "/silent") return tl::unexpected(CallbackFailure::withoutError());
    // Text that begins with digits but is no number; count() gives -1 for it and
    // statFromAttributes answers EIO.
    return AttributeDictionary{{std::string(kFileSize), std::string("12abc")}};
  }
  CallbackResult<FileHandle> openFileAtPath(const std::string&, std::int32_t) override {
    // Any path opens, so that the failures are met in the read and not before it.
    return FileHandle(std::make_shared<int>(0));
  }
};

TEST(DriverHostileDelegate, LiesAndExceptionsBecomeErrorsAndTheVolumeGoesOn) {
  log::ScopedCapture capture;
  auto delegate = std::make_shared<HostileDelegate>();
  auto driver = std::make_shared<InProcessDriver>();
  KSUserFileSystem fileSystem(delegate, false, driver);
  testing::LifecycleRecorder recorder(&fileSystem, delegate);
  fileSystem.mountAtPath("/m", {}, true, true);
  ASSERT_TRUE(recorder.waitFor(kKSUserFileSystemDidMount));
  auto volume = driver->volume();

  EXPECT_EQ(*volume->directoryContents("/"), std::vector<std::string>{"ok"});
  EXPECT_EQ(volume->attributes("/x", std::nullopt).error(), EIO);       // a size that is no number
  EXPECT_EQ(volume->attributes("/silent", std::nullopt).error(), EIO);  // a failure without a reason
  char buffer[8];
  // Exceptions, a count of 9 for a buffer of 8, a negative count and impossible error numbers all
  // have to come out as the same EIO, and the next file must still open.
  for (const char* path : {"/throws", "/throws-int", "/too-many", "/negative", "/huge-errno", "/minus"}) {
    SCOPED_TRACE(path);
    const auto file = volume->openFile(path, O_RDONLY);
    ASSERT_TRUE(file);
    EXPECT_EQ(volume->read(path, *file, buffer, 0).error(), EIO);
    volume->release(path, *file);
  }
  EXPECT_TRUE(capture->contains("The delegate's readFileAtPath for /throws threw: broken read"));
  EXPECT_TRUE(capture->contains("The delegate's readFileAtPath for /throws-int threw a non-standard exception"));
  // The files opened above are released by now, so 999 names no open file.
  EXPECT_EQ(volume->read("/x", 999, buffer, 0).error(), EBADF);
  fileSystem.unmount();
  EXPECT_TRUE(recorder.waitFor(kKSUserFileSystemDidUnmount));
}

TEST(DriverLifetime, DestroyingAMountedFileSystemUnmountsItFirst) {
  auto delegate = std::make_shared<MemoryDelegate>();
  auto driver = std::make_shared<InProcessDriver>();
  auto fileSystem = std::make_unique<KSUserFileSystem>(delegate, false, driver);
  {
    testing::LifecycleRecorder recorder(fileSystem.get(), delegate);
    fileSystem->mountAtPath("/m", {}, true, true);
    ASSERT_TRUE(recorder.waitFor(kKSUserFileSystemDidMount));
    fileSystem.reset();
    // Read without waiting: the destructor has to post DidUnmount before it returns.
    EXPECT_EQ(recorder.count(kKSUserFileSystemDidUnmount), 1u);
  }
  EXPECT_FALSE(driver->isMounted());
  EXPECT_EQ(delegate->events(), (Events{"willMount", "kKSUserFileSystemDidMount", "willUnmount",
                                        "kKSUserFileSystemDidUnmount"}));
}

TEST(DriverLifetime, AnObserverOfDidUnmountMayLetGoOfTheFileSystem) {
  auto delegate = std::make_shared<MemoryDelegate>();
  auto driver = std::make_shared<InProcessDriver>();
  auto fileSystem = std::make_shared<KSUserFileSystem>(delegate, false, driver);
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  auto& center = notifications::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(std::string(kKSUserFileSystemDidUnmount), fileSystem.get(), [&](const auto&) {
    std::lock_guard lock(mutex);
    // Drops the test's only shared_ptr while the notification is still being delivered, so the
    // framework must cope with being let go from inside its own callback.
    fileSystem.reset();  // on the framework's own thread
    done = true;
    released.notify_all();
  });
  testing::LifecycleRecorder recorder(fileSystem.get(), delegate);
  fileSystem->mountAtPath("/m", {}, true, true);
  ASSERT_TRUE(recorder.waitFor(kKSUserFileSystemDidMount));
  driver->unmountFromOutside();
  std::unique_lock lock(mutex);
  // The predicate covers a notification sent before the wait begins, and the limit makes a missing
  // one a failure, not a hang.
  EXPECT_TRUE(released.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  // The callback refers to locals of this test and must be gone before they are.
  center.removeObserver(token);
}

TEST(DriverForeground, WithoutANewThreadTheMountServesOnTheCallersThread) {
  auto delegate = std::make_shared<MemoryDelegate>();
  auto driver = std::make_shared<InProcessDriver>();
  KSUserFileSystem fileSystem(delegate, false, driver);
  testing::LifecycleRecorder recorder(&fileSystem, delegate);
  // Started first, because mountAtPath keeps the calling thread until the volume ends and another
  // has to end it.
  std::thread outside([&] {
    recorder.waitFor(kKSUserFileSystemDidMount);
    driver->unmountFromOutside();
  });
  fileSystem.mountAtPath("/m", {}, true, false);  // returns when the volume is gone
  outside.join();
  // No wait is needed: DidUnmount has to be posted before mountAtPath returns.
  EXPECT_EQ(recorder.count(kKSUserFileSystemDidUnmount), 1u);
}

}  // namespace
}  // namespace quarn::usfs
