// The volume against hostile conditions: callbacks that block or throw, an
// unmount while a request is in flight, a serving process that is killed,
// and a user who is not root.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process/process.h"
#include "platform/system/unique_fd.h"
#include "platform/usfs/tests/kernel_fixture.h"

namespace quarn::usfs::testing {
namespace {

using Events = std::vector<std::string>;

// Reads of /slow... wait until the test opens the gate (or a bound runs
// out, so a failing test cannot hang); reads of /throws throw.
class GatedDelegate final : public MemoryDelegate {
public:
  CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const FileHandle& userData,
                                              std::span<char> buffer, std::int64_t offset) override {
    if (path == "/throws") throw std::runtime_error("the delegate broke");
    // A prefix match, so /slow, /slow0 and /slow11 all wait at the same gate.
    if (path.rfind("/slow", 0) == 0) {
      std::unique_lock lock(mutex_);
      // Counts arrivals and is never lowered, so waitUntilReadsWait(12) asks whether twelve reads
      // have ever reached the gate. The notification wakes the test thread sleeping on the same
      // condition variable.
      ++waiting_;
      changed_.notify_all();
      // Waiting releases the mutex, which lets further reads arrive and be counted. The 60 s bound
      // is shorter than the 90 s the tests allow cat, so an unopened gate ends as a read error
      // before cat is killed.
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; })) return posixFailure(ETIMEDOUT);
    }
    // The lock ended with the block above, so the actual reads do not hold up one another on this
    // mutex.
    return MemoryDelegate::readFileAtPath(path, userData, buffer, offset);
  }
  // False after 30 s without enough reads. Tests call this before they act, because starting cat
  // does not yet mean that its read has reached the delegate.
  bool waitUntilReadsWait(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= count; });
  }
  // The gate stays open for good: reads that arrive later pass without waiting.
  void openGate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

struct GatedVolume {
  GatedVolume() : delegate(std::make_shared<GatedDelegate>()), volume(delegate) {
    delegate->addFile("/slow", "slow content");
    delegate->addFile("/fast", "fast content");
    delegate->addFile("/throws", "never read");
  }
  // Runs before the members are destroyed, so waiting reads are released before the volume is
  // taken down. The volume is declared last and therefore goes first, while the delegate is still
  // held here.
  ~GatedVolume() { delegate->openGate(); }
  std::shared_ptr<GatedDelegate> delegate;
  KernelVolume volume;
};

// More slow files than libfuse starts workers for by default (ten): the
// others are still served.
TEST(KernelHostile, SlowFilesNeverBlockAnother) {
  REQUIRE_FUSE();
  GatedVolume gated;
  constexpr int kSlowFiles = 12;
  for (int i = 0; i < kSlowFiles; ++i) gated.delegate->addFile("/slow" + std::to_string(i), "slow " + std::to_string(i));
  MOUNT_OR_FAIL(gated.volume);
  // Declared after gated, so on an early return these futures are destroyed first. Each blocks
  // until its cat ends, which the bound in the delegate guarantees even though the gate is still
  // shut.
  std::vector<std::future<ToolOutcome>> slow;
  for (int i = 0; i < kSlowFiles; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    slow.push_back(std::async(std::launch::async, [&, i] {
      return runTool({"/bin/cat", gated.volume.path("/slow" + std::to_string(i))}, std::chrono::seconds(90));
    }));
  }
  // Without this wait the fast reads could finish before the slow ones occupy their workers, and
  // the test would prove nothing.
  ASSERT_TRUE(gated.delegate->waitUntilReadsWait(kSlowFiles));
  for (int i = 0; i < 3; ++i) {
    const auto fast = runTool({"/bin/cat", gated.volume.path("/fast")}, std::chrono::seconds(20));
    EXPECT_EQ(fast.output, "fast content");
  }
  const auto listing = runTool({"/bin/ls", gated.volume.path("/")}, std::chrono::seconds(20));
  EXPECT_EQ(listing.status, 0);
  // Into a pipe, ls writes one name per line, hence the newline in the search. A listing also
  // shows that requests other than reads are still served.
  EXPECT_NE(listing.output.find("fast\n"), std::string::npos) << listing.output;
  gated.delegate->openGate();
  for (int i = 0; i < kSlowFiles; ++i) EXPECT_EQ(slow[static_cast<std::size_t>(i)].get().output, "slow " + std::to_string(i));
}

TEST(KernelHostile, AThrowingCallbackIsAnIOErrorAndTheVolumeGoesOn) {
  REQUIRE_FUSE();
  GatedVolume gated;
  MOUNT_OR_FAIL(gated.volume);
  const auto broken = runTool({"/bin/cat", gated.volume.path("/throws")});
  EXPECT_NE(broken.status, 0);
  // The exception must stay inside the serving process: cat sees only EIO, and the next read, of
  // /fast, succeeds on the same mount.
  EXPECT_NE(broken.error.find("Input/output error"), std::string::npos) << broken.error;
  EXPECT_EQ(runTool({"/bin/cat", gated.volume.path("/fast")}).output, "fast content");
}

TEST(KernelHostile, AnUnmountWhileARequestIsInFlightWaitsForIt) {
  REQUIRE_FUSE();
  GatedVolume gated;
  MOUNT_OR_FAIL(gated.volume);
  auto& volume = gated.volume;
  auto slow = std::async(std::launch::async, [&] { return runTool({"/bin/cat", volume.path("/slow")}, std::chrono::seconds(90)); });
  // From here cat holds /slow open with a read pending, which is what makes the volume busy for
  // the unmount below.
  ASSERT_TRUE(gated.delegate->waitUntilReadsWait());

  // The system refuses a volume in use: it stays, and nothing is posted.
  volume.fileSystem().unmount();
  EXPECT_TRUE(isMountPoint(volume.mountPoint()));
  EXPECT_EQ(runTool({"/bin/cat", volume.path("/fast")}, std::chrono::seconds(20)).output, "fast content");

  // Detached from outside, it goes once the request in flight is answered.
  const auto detach = runTool({"/usr/bin/fusermount3", "-u", "-z", volume.mountPoint().string()});
  EXPECT_EQ(detach.status, 0) << detach.error;
  EXPECT_FALSE(isMountPoint(volume.mountPoint()));
  EXPECT_EQ(volume.recorder().count(kKSUserFileSystemDidUnmount), 0u);
  gated.delegate->openGate();
  EXPECT_EQ(slow.get().output, "slow content");
  ASSERT_TRUE(volume.recorder().waitFor(kKSUserFileSystemDidUnmount));
  const auto events = volume.delegate().events();
  // Guards the index size() - 2 below. Three is the least a correct run leaves: willUnmount, the
  // release of /slow and DidUnmount.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "willUnmount"), 1);
  EXPECT_EQ(events.back(), "kKSUserFileSystemDidUnmount");
  // The order is the point: the file is released before the end of the volume is announced.
  EXPECT_EQ(events[events.size() - 2], "release /slow handle #1");
}

// The memory volume in a process of its own, read line by line.
class VolumeProcess {
public:
  // An empty prefix starts the volume program directly. Otherwise the first prefix entry is the
  // executable and the rest precede the program: {setpriv, --reuid=N, --} runs setpriv --reuid=N
  // -- usfs_memory_volume <mount point>.
  VolumeProcess(std::vector<std::string> prefix, const std::filesystem::path& mountPoint) {
    process::LaunchOptions launch;
    launch.executable = prefix.empty() ? programPath("usfs_memory_volume").string() : prefix.front();
    launch.arguments.assign(prefix.empty() ? prefix.begin() : prefix.begin() + 1, prefix.end());
    if (!prefix.empty()) launch.arguments.push_back(programPath("usfs_memory_volume").string());
    launch.arguments.push_back(mountPoint.string());
    launch.standardInput = process::Stdio::pipe();
    launch.standardOutput = process::Stdio::pipe();
    child_ = process::Process::launch(std::move(launch));
    input_ = system::UniqueFd(child_->takePipe(process::StandardStream::input));
    output_ = system::UniqueFd(child_->takePipe(process::StandardStream::output));
  }
  // Also runs after kill() or wait(), when the child has already ended. Killing it here keeps a
  // failed test from leaving a server behind.
  ~VolumeProcess() {
    child_->sendSignal(SIGKILL);
    child_->waitBlocking();
  }

  // The next line, or "" at the end of output or after 30 s.
  std::string nextLine() {
    while (true) {
      // Whatever follows the newline stays buffered. If one read brings "willMount\nDidMount\n",
      // the first call returns willMount and the second returns DidMount without polling.
      if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      pollfd readable{output_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 30000) <= 0) return "";
      char chunk[256];
      const auto n = ::read(output_.get(), chunk, sizeof chunk);
      // An unfinished last line is not returned; the caller gets "" just as for a timeout.
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void say(const std::string& line) {
    const std::string text = line + "\n";
    // A failed ASSERT leaves only this function. The test is marked as failed but its body carries
    // on.
    ASSERT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void kill() {
    child_->sendSignal(SIGKILL);
    child_->waitBlocking();
  }
  process::Termination wait() { return child_->waitBlocking(); }

private:
  std::shared_ptr<process::Process> child_;
  system::UniqueFd input_;
  system::UniqueFd output_;
  std::string buffered_;
};

TEST(KernelHostile, AKilledServerLeavesAVolumeThatSaysNotConnectedAndUnmounts) {
  REQUIRE_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "unmounting another process's volume needs root";
  quarn::testing::TemporaryDirectory directory("usfs");
  const auto mountPoint = directory.path() / "volume";
  std::filesystem::create_directory(mountPoint);
  // Declared between directory and server so that destruction runs server, detach, directory: the
  // server is dead before the lazy unmount, and the mount is gone before the directory is removed.
  struct Detach {
    std::filesystem::path point;
    ~Detach() {
      if (isMountPoint(point)) ::umount2(point.c_str(), MNT_DETACH);
    }
  } detach{mountPoint};
  VolumeProcess server({}, mountPoint);
  ASSERT_EQ(server.nextLine(), "willMount");
  ASSERT_EQ(server.nextLine(), "DidMount");
  EXPECT_EQ(runTool({"/bin/cat", (mountPoint / "hello.txt").string()}).output, "Hello, volume\n");

  // Returns only once the process has been reaped. Its FUSE device is closed by then, so the open
  // below cannot race with a server still answering.
  server.kill();
  // Attributes the kernel still holds may be answered from its cache; an
  // open always asks the server.
  const system::UniqueFd file(::open((mountPoint / "hello.txt").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(file);
  EXPECT_EQ(errno, ENOTCONN);
  const auto cat = runTool({"/bin/cat", (mountPoint / "hello.txt").string()}, std::chrono::seconds(20));
  EXPECT_NE(cat.error.find("Transport endpoint is not connected"), std::string::npos) << cat.error;
  // No MNT_DETACH here: a plain unmount succeeds only if nothing keeps the dead volume busy.
  EXPECT_EQ(::umount2(mountPoint.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_FALSE(isMountPoint(mountPoint));
}

// A user made for these tests, or nullopt with the reason it cannot be had.
std::optional<std::pair<uid_t, gid_t>> testUser(std::string& why) {
  constexpr const char* name = "quarn-usfs-user";
  if (::geteuid() != 0) {
    why = "creating a user needs root";
    return std::nullopt;
  }
  // The account is left in place afterwards, so later runs find it here and skip useradd.
  if (::getpwnam(name) == nullptr) {
    const auto added = runTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                "/usr/sbin/nologin", name});
    // The second lookup decides, not the exit status of useradd, so an account created meanwhile
    // by another run counts as well.
    if (::getpwnam(name) == nullptr) {
      why = "useradd failed: " + added.error;
      return std::nullopt;
    }
  }
  // The result points to storage that getpwnam reuses, so both ids are copied out at once.
  const passwd* user = ::getpwnam(name);
  return std::make_pair(user->pw_uid, user->pw_gid);
}

TEST(KernelHostile, AUserWhoIsNotRootMountsAndUnmountsThroughFusermount) {
  REQUIRE_FUSE();
  std::string why;
  const auto user = testUser(why);
  if (!user) GTEST_SKIP() << why;
  struct stat device;
  // Others need both read and write: 0666 & 0006 is 6 and passes, while 0660 gives 0 and skips.
  if (::stat("/dev/fuse", &device) != 0 || (device.st_mode & 0006) != 0006) {
    GTEST_SKIP() << "/dev/fuse is not open to users (scripts/setup sets it to 0666)";
  }
  // setpriv replaces itself with the program, so the child that is waited for is the server
  // itself. Clearing the groups drops those inherited from root, and "--" ends setpriv's own
  // options.
  const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->first),
                                           "--regid=" + std::to_string(user->second), "--clear-groups", "--"};
  // Each round has its own directory, mount and server, since the server ends with its volume.
  for (const bool fromOutside : {true, false}) {
    SCOPED_TRACE(fromOutside ? "fusermount3 -u from outside" : "unmount by the file system object");
    quarn::testing::TemporaryDirectory directory("usfs");
    // The other user must be able to pass through this directory to reach the mount point.
    std::filesystem::permissions(directory.path(), std::filesystem::perms(0755));
    const auto mountPoint = directory.path() / "volume";
    std::filesystem::create_directory(mountPoint);
    // fusermount3 lets an ordinary user mount only on a directory that user may write to.
    ASSERT_EQ(::chown(mountPoint.c_str(), user->first, user->second), 0);
    struct Detach {
      std::filesystem::path point;
      ~Detach() {
        if (isMountPoint(point)) ::umount2(point.c_str(), MNT_DETACH);
      }
    } detach{mountPoint};
    VolumeProcess server(asUser, mountPoint);
    ASSERT_EQ(server.nextLine(), "willMount");
    ASSERT_EQ(server.nextLine(), "DidMount");

    auto cat = asUser;
    cat.insert(cat.end(), {"/bin/cat", (mountPoint / "hello.txt").string()});
    EXPECT_EQ(runTool(cat).output, "Hello, volume\n");
    struct stat st;
    EXPECT_NE(::stat((mountPoint / "hello.txt").c_str(), &st), 0) << "root reached a volume mounted without allow_other";

    if (fromOutside) {
      auto unmount = asUser;
      unmount.insert(unmount.end(), {"/usr/bin/fusermount3", "-u", mountPoint.string()});
      const auto unmounted = runTool(unmount);
      EXPECT_EQ(unmounted.status, 0) << unmounted.error;
    } else {
      server.say("unmount");
    }
    // Both ways of unmounting must give the same two lines, followed by the server ending by
    // itself with success.
    EXPECT_EQ(server.nextLine(), "willUnmount");
    EXPECT_EQ(server.nextLine(), "DidUnmount");
    EXPECT_TRUE(server.wait().succeeded());
    EXPECT_FALSE(isMountPoint(mountPoint));
  }
}

}  // namespace
}  // namespace quarn::usfs::testing
