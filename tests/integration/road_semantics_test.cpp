// What a program expects of a file system, through the whole road on
// examples/memfs and the real kernel: open flags, device numbers, sparse
// files and other users, for both module builds and both interface
// generations.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/in_child.h"
#include "tests/integration/road_fixture.h"
#include "tests/support/test_user.h"

namespace quarn::testing {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct SemanticsCase {
  const char* name;
  const char* systemVersion;
  bool local;
};

class RoadSemantics : public ::testing::TestWithParam<SemanticsCase> {
protected:
  void SetUp() override {
    if (auto missing = MountRoad::missingFacility()) GTEST_SKIP() << *missing;
    if (auto reason = MountRoad::cannotMount()) GTEST_SKIP() << *reason;
  }

  void mount(std::uint64_t capacityMiB = 512) {
    RoadSettings settings{GetParam().systemVersion, GetParam().local, std::nullopt};
    settings.capacityMiB = capacityMiB;
    road_ = std::make_unique<MountRoad>(settings);
    ASSERT_TRUE(road_->startSupervisor());
    ASSERT_TRUE(road_->mount()) << road_->memfsErrors() << road_->supervisor().log() << road_->systemLog();
  }

  std::string at(const std::string& name) const { return (road_->mountPoint() / name).string(); }

  std::string contentsOf(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs `call` in a child as `user` (root when null); 0 or the errno.
  template <class Call>
  int as(const TestUser* user, Call call) {
    const auto outcome = inChild(
        [&] {
          if (user && (::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0)) return 100;
          return call();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(outcome.ended) << "the call hangs";
    return outcome.result;
  }

  void unmount() {
    EXPECT_EQ(road_->unmountAndWait(), 0) << road_->memfsErrors();
    EXPECT_EQ(road_->ledger(), "");
  }

  std::unique_ptr<MountRoad> road_;
};

// O_TRUNC empties a file at its open and stamps its times, as on a local
// disk; no other open changes it. An open that may not write (the mode
// forbids it) is refused before anything changes.
TEST_P(RoadSemantics, AnOpenTruncatesExactlyWhenItAsksToAndMayWrite) {
  if (!TestUser::available()) GTEST_SKIP() << TestUser::missingReason();
  mount();
  if (HasFatalFailure()) return;
  TestUser user;
  constexpr const char* kOld = "0123456789";
  constexpr time_t kOldTime = 1000000000;
  struct OpenCase {
    const char* name;
    int flags;
    bool exists;          // the file holds kOld with an old mtime before the open
    mode_t mode;          // its mode
    bool usersOwn;        // it belongs to the user
    bool byUser;          // the user opens it, else root
    int error;            // the open's errno, 0 for success
    const char* after;    // the contents after the open and a write of "ab" (when it may write)
    bool stamped;         // mtime and ctime changed
  };
  const OpenCase cases[] = {
      {"write-truncate", O_WRONLY | O_TRUNC, true, 0644, false, false, 0, "ab", true},
      {"read-write-truncate", O_RDWR | O_TRUNC, true, 0644, false, false, 0, "ab", true},
      {"append-truncate", O_WRONLY | O_APPEND | O_TRUNC, true, 0644, false, false, 0, "ab", true},
      {"create-truncate-existing", O_WRONLY | O_CREAT | O_TRUNC, true, 0644, false, false, 0, "ab", true},
      {"create-truncate-new", O_WRONLY | O_CREAT | O_TRUNC, false, 0644, false, false, 0, "ab", true},
      {"exclusive-existing", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, true, 0644, false, false, EEXIST, kOld, false},
      {"exclusive-new", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, false, 0644, false, false, 0, "ab", true},
      {"write", O_WRONLY, true, 0644, false, false, 0, "ab23456789", true},
      {"append", O_WRONLY | O_APPEND, true, 0644, false, false, 0, "0123456789ab", true},
      {"read", O_RDONLY, true, 0644, false, false, 0, kOld, false},
      // Linux truncates a read-only open with O_TRUNC when the caller may write.
      {"read-truncate", O_RDONLY | O_TRUNC, true, 0644, false, false, 0, "", true},
      {"user-read", O_RDONLY, true, 0644, false, true, 0, kOld, false},
      {"user-read-truncate", O_RDONLY | O_TRUNC, true, 0644, false, true, EACCES, kOld, false},
      {"user-write-truncate", O_WRONLY | O_TRUNC, true, 0644, false, true, EACCES, kOld, false},
      {"user-create-truncate", O_WRONLY | O_CREAT | O_TRUNC, true, 0444, true, true, EACCES, kOld, false},
      {"user-own-write-truncate", O_WRONLY | O_TRUNC, true, 0644, true, true, 0, "ab", true},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(c.name);
    struct stat before {};
    if (c.exists) {
      std::ofstream(path, std::ios::binary) << kOld;
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      if (c.usersOwn) {
        ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0);
      }
      const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
    }
    const bool writes = (c.flags & O_ACCMODE) != O_RDONLY;
    const int error = as(c.byUser ? &user : nullptr, [&] {
      const int fd = ::open(path.c_str(), c.flags, c.mode);
      if (fd < 0) return errno;
      if (writes && ::write(fd, "ab", 2) != 2) return 200;
      return ::close(fd) == 0 ? 0 : errno;
    });
    EXPECT_EQ(error, c.error) << std::strerror(error);
    EXPECT_EQ(contentsOf(c.name), c.after);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, static_cast<off_t>(std::strlen(c.after)));
    if (!c.exists) continue;
    if (c.stamped) {
      EXPECT_NE(after.st_mtim.tv_sec, kOldTime);
      EXPECT_TRUE(after.st_ctim.tv_sec > before.st_ctim.tv_sec ||
                  (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec > before.st_ctim.tv_nsec));
    } else {
      EXPECT_EQ(after.st_mtim.tv_sec, kOldTime);
      EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }
  }
  // The shell's way: a shorter line written over a longer one.
  std::ofstream(at("shell")) << "a long line of text\n";
  std::ofstream(at("shell")) << "short\n";
  EXPECT_EQ(contentsOf("shell"), "short\n");
  unmount();
}

// Device nodes keep the numbers they were made with.
TEST_P(RoadSemantics, DeviceNodesKeepTheirNumbers) {
  mount();
  if (HasFatalFailure()) return;
  struct Node {
    const char* name;
    mode_t type;
    dev_t device;
  };
  for (const Node& node : {Node{"char", S_IFCHR, makedev(1, 2)}, Node{"block", S_IFBLK, makedev(259, 70000)},
                           Node{"fifo", S_IFIFO, 0}}) {
    SCOPED_TRACE(node.name);
    ASSERT_EQ(::mknod(at(node.name).c_str(), node.type | 0640, node.device), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::lstat(at(node.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, node.type);
    EXPECT_EQ(major(st.st_rdev), major(node.device));
    EXPECT_EQ(minor(st.st_rdev), minor(node.device));
  }
  unmount();
}

// Holes cost no capacity and read as zeros; files far larger than the
// volume can exist; only written pages fill it, and a full volume says
// ENOSPC.
TEST_P(RoadSemantics, SparseFilesCostOnlyWhatIsWritten) {
  constexpr std::uint64_t kCapacityMiB = 8;
  mount(kCapacityMiB);
  if (HasFatalFailure()) return;
  struct statvfs empty {};
  ASSERT_EQ(::statvfs(road_->mountPoint().c_str(), &empty), 0);

  const std::string sparse = at("sparse");
  int fd = ::open(sparse.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const off_t far = static_cast<off_t>(2 * kGiB + 1);
  ASSERT_EQ(::pwrite(fd, "x", 1, far), 1) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, far + 1);
  EXPECT_EQ(st.st_blocks, 8) << "one page of 4 KiB";
  std::vector<char> page(4096, 'q');
  ASSERT_EQ(::pread(fd, page.data(), page.size(), static_cast<off_t>(kGiB)), 4096);
  EXPECT_EQ(page, std::vector<char>(4096, 0));
  char around[3] = {'q', 'q', 'q'};
  ASSERT_EQ(::pread(fd, around, 3, far - 1), 2);
  EXPECT_EQ(std::string(around, 2), std::string("\0x", 2));

  // Grown far past the capacity, then cut inside the written page and grown
  // again: the cut bytes read as zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(10 * kGiB)), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(10 * kGiB));
  EXPECT_EQ(st.st_blocks, 8);
  ASSERT_EQ(::ftruncate(fd, far), 0);
  ASSERT_EQ(::ftruncate(fd, far + 2), 0);
  ASSERT_EQ(::pread(fd, around, 2, far), 2);
  EXPECT_EQ(std::string(around, 2), std::string("\0\0", 2));
  ::close(fd);

  // Written pages fill the volume until it is full.
  fd = ::open(at("filler").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<char> mebibyte(std::size_t{1} << 20, 'f');
  std::uint64_t written = 0;
  int error = 0;
  for (int i = 0; i < 2 * static_cast<int>(kCapacityMiB) && error == 0; ++i) {
    const ssize_t count = ::pwrite(fd, mebibyte.data(), mebibyte.size(), static_cast<off_t>(i) * 3 * (1 << 20));
    if (count < 0) error = errno;
    if (count > 0) written += static_cast<std::uint64_t>(count);
  }
  ::close(fd);
  EXPECT_EQ(error, ENOSPC);
  EXPECT_GE(written, (kCapacityMiB - 1) << 20);
  EXPECT_LE(written, kCapacityMiB << 20);
  // Removing the files gives every page back.
  ASSERT_EQ(::unlink(sparse.c_str()), 0);
  ASSERT_EQ(::unlink(at("filler").c_str()), 0);
  // The kernel sends the release of a closed file after close returned, and
  // memfs lets go of an unlinked file's pages at its release: the free count
  // is awaited (bounded) rather than read once.
  struct statvfs again {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    ASSERT_EQ(::statvfs(road_->mountPoint().c_str(), &again), 0);
    if (again.f_bfree == empty.f_bfree) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again.f_bfree, empty.f_bfree);
  unmount();
}

// A volume root mounts serves every user as a disk does, the kernel
// checking the mode bits: another user reads what the modes let them read,
// is refused the rest, and what they make is theirs (in the group a
// set-group-ID folder hands on).
TEST_P(RoadSemantics, OtherUsersUseARootVolumeAsItsModesAllow) {
  if (!TestUser::available()) GTEST_SKIP() << TestUser::missingReason();
  mount();
  if (HasFatalFailure()) return;
  TestUser user;
  std::ofstream(at("public")) << "for everyone";
  std::ofstream(at("private")) << "for root";
  ASSERT_EQ(::chmod(at("public").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(at("private").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
  const std::string publicFile = at("public"), privateFile = at("private"), made = at("shared/mine");
  auto readable = [](const std::string& path) {
    return [path] {
      char text[32];
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return errno;
      const ssize_t count = ::read(fd, text, sizeof text);
      ::close(fd);
      return count == 12 && std::string(text, 12) == "for everyone" ? 0 : 200;
    };
  };
  EXPECT_EQ(as(&user, readable(publicFile)), 0);
  EXPECT_EQ(as(&user, readable(privateFile)), EACCES);
  EXPECT_EQ(as(&user,
               [&] {
                 const int fd = ::open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                 if (fd < 0) return errno;
                 return ::write(fd, "mine", 4) == 4 && ::close(fd) == 0 ? 0 : errno;
               }),
            0);
  struct stat mine {};
  ASSERT_EQ(::stat(made.c_str(), &mine), 0);
  EXPECT_EQ(mine.st_uid, user.uid());
  EXPECT_EQ(mine.st_gid, user.gid());
  // A folder with the set-group-ID bit hands its group on to what the user
  // makes there, and the bit to a new folder.
  constexpr gid_t kFolderGroup = 4242;
  ASSERT_EQ(::mkdir(at("group").c_str(), 0777), 0);
  ASSERT_EQ(::chown(at("group").c_str(), 0, kFolderGroup), 0);
  ASSERT_EQ(::chmod(at("group").c_str(), 02777), 0);
  const std::string groupFile = at("group/file"), groupFolder = at("group/folder"), groupLink = at("group/link");
  EXPECT_EQ(as(&user,
               [&] {
                 const int fd = ::open(groupFile.c_str(), O_CREAT | O_WRONLY, 0644);
                 if (fd < 0) return errno;
                 ::close(fd);
                 if (::mkdir(groupFolder.c_str(), 0755) != 0) return errno;
                 return ::symlink("file", groupLink.c_str()) == 0 ? 0 : errno;
               }),
            0);
  struct stat inFolder {};
  ASSERT_EQ(::stat(groupFile.c_str(), &inFolder), 0);
  EXPECT_EQ(inFolder.st_uid, user.uid());
  EXPECT_EQ(inFolder.st_gid, kFolderGroup);
  ASSERT_EQ(::stat(groupFolder.c_str(), &inFolder), 0);
  EXPECT_EQ(inFolder.st_gid, kFolderGroup);
  EXPECT_EQ(inFolder.st_mode & 07777, 02755u);
  ASSERT_EQ(::lstat(groupLink.c_str(), &inFolder), 0);
  EXPECT_EQ(inFolder.st_gid, kFolderGroup);
  // The sticky folder keeps root's own files from the user.
  std::ofstream(at("shared/roots")) << "root's";
  const std::string roots = at("shared/roots");
  EXPECT_EQ(as(&user, [&] { return ::unlink(roots.c_str()) == 0 ? 0 : errno; }), EPERM);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(BuildsAndGenerations, RoadSemantics,
                         ::testing::Values(SemanticsCase{"UrlBuildOn26", "26.0", false},
                                           SemanticsCase{"UrlBuildOn27", "27.0", false},
                                           SemanticsCase{"DeviceBuildOn26", "26.0", true},
                                           SemanticsCase{"DeviceBuildOn27", "27.0", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing
