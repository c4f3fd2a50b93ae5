// The host serving a volume in memory to the kernel: real mounts, used with
// ordinary system calls and programs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fskit/host/kernel_bridge.h"
#include "platform/fskit/host/read_ahead.h"
#include "platform/fskit/host/tests/memory_volume.h"
#include "tests/support/kernel_mounts.h"
#include "tests/support/temporary_directory.h"

namespace quarn::fskit::host {
namespace {

using testing::MemoryVolume;

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class KernelTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto missing = quarn::testing::missingFuseFacility()) GTEST_SKIP() << *missing;
    std::filesystem::create_directory(mountPoint_);
    ASSERT_TRUE(TestDriverStart());
    bridge_ = std::make_unique<KernelBridge>(host_, mountPoint_.string(), KernelMountOptions{});
    server_ = std::thread([this] { bridge_->serve(); });
  }

  bool TestDriverStart() {
    std::promise<Outcome<Done>> started;
    host_.start([&](Outcome<Done> outcome) { started.set_value(outcome); });
    return started.get_future().get().has_value();
  }

  // Unmounts from outside, as umount does, and waits for the host to stop.
  void unmountAndStop() {
    if (!bridge_) return;
    ASSERT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    server_.join();
    std::promise<void> stopped;
    host_.stop([&](Outcome<Done>) { stopped.set_value(); });
    stopped.get_future().wait();
    bridge_.reset();
  }

  void TearDown() override {
    volume_->releaseReads();
    if (bridge_) unmountAndStop();
  }

  std::filesystem::path path(const std::string& name) const { return mountPoint_ / name; }

  // Runs `call` in a child process and answers its pid; the child exits
  // with what `call` returns. It keeps none of the test's descriptors: a
  // child holding the device would keep the connection alive for itself.
  template <class Call>
  static pid_t inChild(Call call) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::syscall(SYS_close_range, 3, ~0U, 0);
    ::signal(SIGINT, SIG_DFL);
    ::_exit(call());
  }

  // Sends SIGINT to `child`, waits for its end and tells whether it came
  // within a bound; `status` is its wait status. A caller stuck in the
  // kernel dies of nothing: the volume's answer is what frees it then.
  bool interruptEnds(pid_t child, int& status) {
    ::kill(child, SIGINT);
    const bool ended = endsWithin(child, status);
    if (!ended) {
      volume_->releaseReads();
      ::waitpid(child, &status, 0);
    }
    return ended;
  }

  // Waits (bounded) for the end of `child`; its wait status in `status`
  // when it ended.
  static bool endsWithin(pid_t child, int& status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ended{pidfd, POLLIN, 0};
    const bool ready = ::poll(&ended, 1, 10000) == 1;
    ::close(pidfd);
    if (ready) ::waitpid(child, &status, 0);
    return ready;
  }

  quarn::testing::TemporaryDirectory folder_{"quarn-fskit-host"};
  std::filesystem::path mountPoint_ = folder_.path() / "mnt";
  quarn::testing::MountGuard guard_{mountPoint_};
  std::shared_ptr<MemoryVolume> volume_ = std::make_shared<MemoryVolume>();
  VolumeHost host_{volume_};
  std::unique_ptr<KernelBridge> bridge_;
  std::thread server_;
};

TEST_F(KernelTest, OrdinaryFileOperationsReachTheVolumeAndEveryItemIsGivenBackAtUnmount) {
  {
    std::ofstream(path("a"), std::ios::binary) << "hello kernel";
  }
  EXPECT_EQ(contentsOf(path("a")), "hello kernel");
  struct stat st {};
  ASSERT_EQ(::stat(path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::chmod(path("a").c_str(), 0600), 0);
  ASSERT_EQ(::stat(path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::truncate(path("a").c_str(), 5), 0);
  EXPECT_EQ(contentsOf(path("a")), "hello");

  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  std::ofstream(path("d/b")) << "b";
  ASSERT_EQ(::rename(path("a").c_str(), path("d/b").c_str()), 0);
  EXPECT_EQ(contentsOf(path("d/b")), "hello");
  ASSERT_EQ(::link(path("d/b").c_str(), path("c").c_str()), 0);
  ASSERT_EQ(::stat(path("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::symlink("d/b", path("s").c_str()), 0);
  EXPECT_EQ(contentsOf(path("s")), "hello");
  ASSERT_EQ(::setxattr(path("c").c_str(), "user.k", "v", 1, 0), 0);
  char value[8] = {};
  EXPECT_EQ(::getxattr(path("c").c_str(), "user.k", value, sizeof value), 1);
  EXPECT_EQ(value[0], 'v');
  EXPECT_EQ(::getxattr(path("c").c_str(), "user.none", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mountPoint_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"c", "d", "s"}));
  EXPECT_EQ(::rmdir(path("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink(path("d/b").c_str()), 0);
  ASSERT_EQ(::rmdir(path("d").c_str()), 0);
  EXPECT_EQ(::stat(path("d").c_str(), &st), -1);

  unmountAndStop();
  EXPECT_TRUE(volume_->outstandingLookups().empty());
  EXPECT_EQ(volume_->staleReclaims(), 0u);
  EXPECT_TRUE(volume_->deactivated());
}

TEST_F(KernelTest, ManyFilesInOneDirectoryAreListedOnceEach) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open(path("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mountPoint_)) {
    EXPECT_TRUE(names.insert(entry.path().filename().string()).second);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
}

// The caller waits in a request the kernel already handed over (an
// extended-attribute read; a page read would be given up by the kernel on
// its own): only the host's answer to the interrupt sets it free.
TEST_F(KernelTest, AHeldRequestHoldsOnlyItsOwnCallerWhichASignalSetsFree) {
  std::ofstream(path("slow")) << "slow contents";
  std::ofstream(path("fast")) << "fast contents";
  ASSERT_EQ(::setxattr(path("slow").c_str(), "user.x", "1", 1, 0), 0);
  volume_->holdReadsOf("slow");

  const std::string slow = path("slow").string();
  const pid_t reader = inChild([&] {
    char buffer[64];
    return ::getxattr(slow.c_str(), "user.x", buffer, sizeof buffer) >= 0 ? 0 : 3;
  });
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(eventually([&] { return volume_->heldReads() == 1; }));
  // Another file is served meanwhile.
  EXPECT_EQ(contentsOf(path("fast")), "fast contents");

  int status = 0;
  EXPECT_TRUE(interruptEnds(reader, status)) << "the interrupted request did not return";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  // The volume is told, so that it can let go of what the call holds.
  EXPECT_TRUE(eventually([&] { return volume_->cancelledCalls() == 1; }));

  // The volume's late answer is dropped; the mount goes on and unmounts.
  volume_->releaseReads();
  EXPECT_EQ(contentsOf(path("slow")), "slow contents");
  unmountAndStop();
  EXPECT_TRUE(volume_->outstandingLookups().empty());
}

// A listing whose caller gave up still runs when the kernel closes its
// directory; it must end without touching what the close let go of (the
// sanitizer build reports such a write).
TEST_F(KernelTest, AListingWhoseCallerGaveUpEndsSafelyAfterItsDirectoryWasClosed) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  std::ofstream(path("d/a")) << "a";
  volume_->holdReadsOf("d");

  const std::string directory = path("d").string();
  const pid_t lister = inChild([&] {
    DIR* listing = ::opendir(directory.c_str());
    return listing && ::readdir(listing) ? 0 : 3;
  });
  ASSERT_GE(lister, 0);
  ASSERT_TRUE(eventually([&] { return volume_->heldReads() == 1; }));
  int status = 0;
  ASSERT_TRUE(interruptEnds(lister, status)) << "the interrupted listing did not return";

  // The caller's end closed the directory; then the listing ends.
  ASSERT_TRUE(eventually([&] { return bridge_->openDirectories() == 0; }));
  volume_->releaseReads();
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path("d"))) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a"}));
  unmountAndStop();
  EXPECT_TRUE(volume_->outstandingLookups().empty());
}

// The kernel refuses a reply error outside 1..511 and leaves the request
// unanswered: its caller would wait for ever, unkillably.
TEST_F(KernelTest, AVolumesErrorTheKernelDoesNotTakeReachesTheCallerAsAnInputOutputError) {
  std::ofstream(path("f")) << "f";
  const struct {
    int volumeError;
    int callerError;
  } cases[] = {{600, EIO}, {512, EIO}, {4095, EIO}, {0, EIO}, {-2, EIO}, {ENODATA, ENODATA}, {511, 511}};
  const std::string file = path("f").string();
  for (const auto& c : cases) {
    const std::string name = std::string(MemoryVolume::kFailingXattrPrefix) + std::to_string(c.volumeError);
    const pid_t reader = inChild([&] {
      char buffer[8];
      return ::getxattr(file.c_str(), name.c_str(), buffer, sizeof buffer) >= 0 ? 0 : errno;
    });
    ASSERT_GE(reader, 0);
    int status = 0;
    const bool ended = endsWithin(reader, status);
    if (!ended) {
      // A forced unmount aborts the connection, which frees the caller.
      ::umount2(mountPoint_.c_str(), MNT_FORCE);
      ::waitpid(reader, &status, 0);
    }
    ASSERT_TRUE(ended) << "a caller answered error " << c.volumeError << " waits for ever";
    // An exit status keeps the low eight bits of the errno.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.callerError & 0xff)) << c.volumeError;
  }
}

TEST_F(KernelTest, EachRequestCarriesItsCallersIdentity) {
  const int fd = ::open(path("mine").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto callers = volume_->callersOf("createItem");
  ASSERT_FALSE(callers.empty());
  EXPECT_EQ(callers.back().uid, ::geteuid());
  EXPECT_EQ(callers.back().gid, ::getegid());
  EXPECT_EQ(callers.back().pid, ::getpid());
}

// The kernel keeps entries and attributes exactly as long as the volume says
// they stay true: a volume that says "not at all" hears of every stat, by
// name (a lookup) and on an open file (an attribute query); one that says
// "an hour" of none once the file was made and first looked at.
TEST_F(KernelTest, TheKernelKeepsWhatTheVolumeHandedOutAsLongAsItStaysTrueAndNoLonger) {
  const struct Case {
    const char* name;
    std::chrono::nanoseconds validity;
    bool everyStatAsks;
  } cases[] = {
      {"never", std::chrono::nanoseconds::zero(), true},
      {"hour", std::chrono::hours(1), false},
  };
  constexpr std::size_t kStats = 5;
  auto asked = [&] { return volume_->callersOf("lookup").size() + volume_->callersOf("attributes").size(); };
  for (const Case& c : cases) {
    volume_->handAttributesValidFor(c.validity);
    const int fd = ::open(path(c.name).c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << c.name;
    struct stat st {};
    // Making the file changed the folder: the kernel asks for its attributes once.
    ASSERT_EQ(::stat(path(c.name).c_str(), &st), 0) << c.name;
    const std::size_t beforeByName = asked();
    for (std::size_t i = 0; i < kStats; ++i) ASSERT_EQ(::stat(path(c.name).c_str(), &st), 0) << c.name;
    const std::size_t byName = asked() - beforeByName;
    const std::size_t beforeOpen = volume_->callersOf("attributes").size();
    for (std::size_t i = 0; i < kStats; ++i) ASSERT_EQ(::fstat(fd, &st), 0) << c.name;
    const std::size_t onOpenFile = volume_->callersOf("attributes").size() - beforeOpen;
    ::close(fd);
    if (c.everyStatAsks) {
      EXPECT_GE(byName, kStats) << c.name;
      EXPECT_GE(onOpenFile, kStats) << c.name;
    } else {
      EXPECT_EQ(byName, 0u) << c.name;
      EXPECT_EQ(onOpenFile, 0u) << c.name;
    }
  }
}

// What `command` printed on its standard error, and its exit status.
std::pair<std::string, int> errorsOf(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1 >/dev/null").c_str(), "r");
  if (!pipe) return {"cannot run " + command, -1};
  std::string errors;
  char chunk[256];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) errors.append(chunk, got);
  const int status = ::pclose(pipe);
  return {errors, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A volume that cannot number its items (as a module whose server gives
// inode numbers it cannot represent): each item still has a number of its
// own, and tools that walk the tree see no loop.
TEST_F(KernelTest, ItemsWithoutIDsKeepDistinctNumbersAndTreesHaveNoLoops) {
  volume_->withholdItemIDs();
  std::vector<std::string> items = {"a", "a/b", "a/b/c", "d"};
  for (const auto& directory : items) ASSERT_EQ(::mkdir(path(directory).c_str(), 0755), 0) << directory;
  for (const auto& file : {"f", "a/g", "a/b/h", "a/b/c/i"}) {
    std::ofstream(path(file)) << file;
    items.push_back(file);
  }
  std::set<ino_t> numbers;
  struct stat st {};
  ASSERT_EQ(::stat(mountPoint_.c_str(), &st), 0);
  numbers.insert(st.st_ino);
  for (const auto& item : items) {
    ASSERT_EQ(::stat(path(item).c_str(), &st), 0) << item;
    EXPECT_NE(st.st_ino, 0u) << item;
    EXPECT_TRUE(numbers.insert(st.st_ino).second) << item << " shares its number " << st.st_ino;
  }
  // A listing numbers its entries too: a 0 reads as a deleted entry.
  DIR* root = ::opendir(mountPoint_.c_str());
  ASSERT_NE(root, nullptr);
  std::set<std::string> listed;
  while (const dirent* entry = ::readdir(root)) {
    listed.insert(entry->d_name);
    EXPECT_NE(entry->d_ino, 0u) << entry->d_name;
  }
  ::closedir(root);
  EXPECT_EQ(listed, (std::set<std::string>{"a", "d", "f"}));

  for (const std::string tool : {"ls -lR", "find", "du -s"}) {
    const auto [errors, status] = errorsOf(tool + " " + mountPoint_.string());
    EXPECT_EQ(status, 0) << tool << ": " << errors;
    EXPECT_EQ(errors, "") << tool;
  }
}

// The kernel would ask for a large sequential read in pieces of its usual
// 128 KiB window, each a round trip through the volume; the host widens its
// mount's window to the largest request it takes.
TEST_F(KernelTest, ASequentialReadReachesTheVolumeInRequestsOfAMebibyte) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  std::string written(4 * kMebibyte, '\0');
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>(i * 7 + i / 4096);
  {
    std::ofstream(path("big"), std::ios::binary) << written;
  }
  const std::size_t readsBefore = volume_->readLengths().size();
  // Opened anew, the kernel forgets the pages the writes left in its cache.
  const int fd = ::open(path("big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string read(written.size(), '\0');
  for (std::size_t done = 0; done < read.size(); done += kMebibyte) {
    ASSERT_EQ(::read(fd, read.data() + done, kMebibyte), static_cast<ssize_t>(kMebibyte)) << std::strerror(errno);
  }
  ::close(fd);
  EXPECT_TRUE(read == written);
  const auto lengths = volume_->readLengths();
  ASSERT_GT(lengths.size(), readsBefore);
  EXPECT_EQ(*std::max_element(lengths.begin() + static_cast<std::ptrdiff_t>(readsBefore), lengths.end()), kMebibyte);
}

// Only a FUSE mount's window is widened, found in the mount table.
TEST(KernelBridgeReadAhead, OnlyAFuseMountsWindowIsWidened) {
  quarn::testing::TemporaryDirectory folder("quarn-read-ahead");
  struct Case {
    std::string mountPoint;
    const char* why;
  };
  for (const Case& c : {Case{folder.path().string(), "nothing is mounted"}, Case{"/proc", "of type proc, not FUSE"}}) {
    const auto refusal = widenReadAhead(c.mountPoint, std::size_t{1} << 20);
    ASSERT_TRUE(refusal) << c.mountPoint;
    EXPECT_NE(refusal->find(c.why), std::string::npos) << *refusal;
  }
}

TEST(KernelBridgeOptions, OptionsTheKernelDoesNotKnowAreLeftOut) {
  KernelMountOptions options;
  options.source = "quarn://A,B";
  options.subtype = "quarn";
  options.options = {"ro", "volname=Mine", "nosuid", "noubc"};
  std::vector<std::string> ignored;
  EXPECT_EQ(KernelBridge::kernelOptions(options, false, ignored),
            "default_permissions,fsname=quarn://A\\,B,subtype=quarn,ro,nosuid");
  EXPECT_EQ(ignored, (std::vector<std::string>{"volname=Mine", "noubc"}));
  options.options = {"allow_other", "ro"};
  EXPECT_EQ(KernelBridge::kernelOptions(options, true, ignored),
            "default_permissions,fsname=quarn://A\\,B,subtype=quarn,allow_other,ro");
}

// Root may let every user in; another user only when the FUSE configuration
// says user_allow_other on a line of its own.
TEST(KernelBridgeOptions, OtherUsersAreLetInByRootOrByTheConfiguration) {
  quarn::testing::TemporaryDirectory folder("quarn-fuse-conf");
  const auto configuration = (folder.path() / "fuse.conf").string();
  EXPECT_FALSE(KernelBridge::whyOthersAreShutOut(0, configuration));
  const auto missing = KernelBridge::whyOthersAreShutOut(1000, configuration);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("user_allow_other"), std::string::npos) << *missing;
  struct Case {
    const char* text;
    bool allows;
  };
  for (const Case& c : {Case{"#user_allow_other\n", false}, Case{"mount_max = 10\n", false},
                        Case{"user_allow_others\n", false}, Case{" user_allow_other\n", false},
                        Case{"# comment\nuser_allow_other \t# said\n", true}, Case{"user_allow_other", true}}) {
    std::ofstream(configuration) << c.text;
    EXPECT_EQ(!KernelBridge::whyOthersAreShutOut(1000, configuration), c.allows) << c.text;
  }
}

TEST(KernelBridgeMount, AMissingMountPointIsRefusedWithItsReason) {
  if (auto missing = quarn::testing::missingFuseFacility()) GTEST_SKIP() << *missing;
  auto volume = std::make_shared<MemoryVolume>();
  VolumeHost host(volume);
  quarn::testing::TemporaryDirectory folder("quarn-fskit-host");
  try {
    KernelBridge bridge(host, (folder.path() / "missing").string(), {});
    FAIL() << "mounted on a missing folder";
  } catch (const KernelBridgeError& error) {
    EXPECT_EQ(error.error(), ENOENT);
  }
}

}  // namespace
}  // namespace quarn::fskit::host
