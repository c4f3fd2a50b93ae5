// examples/memfs mounted through the whole road and used with ordinary
// system calls, for both module builds and both interface generations.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/road_fixture.h"
#include "tests/support/sanitizers.h"

namespace quarn::testing {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The byte at `offset` of the big file: a pattern that a misplaced chunk
// cannot reproduce.
char patternByte(std::size_t offset) { return static_cast<char>((offset * 7 + offset / kMiB) % 251); }

std::vector<char> patternChunk(std::size_t offset, std::size_t length) {
  std::vector<char> chunk(length);
  for (std::size_t i = 0; i < length; ++i) chunk[i] = patternByte(offset + i);
  return chunk;
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) return names;
  while (dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(directory);
  return names;
}

// The minor page faults process `pid` has taken so far (/proc/<pid>/stat).
long minorFaultsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Counted from after the command's closing parenthesis: the state is the
  // line's 3rd field, minflt its 10th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10; ++i) fields >> field;
  return std::stol(field);
}

struct RoadCase {
  const char* name;
  const char* systemVersion;
  bool local;
  // The script at full size, or at a size that still crosses many requests
  // of each kind: the full one runs once, as it takes most of the time.
  bool full;
};



class MountRoadEndToEnd : public ::testing::TestWithParam<RoadCase> {
protected:
  void SetUp() override {
    if (auto missing = MountRoad::missingFacility()) GTEST_SKIP() << *missing;
    if (auto reason = MountRoad::cannotMount()) GTEST_SKIP() << *reason;
    road_ = std::make_unique<MountRoad>(RoadSettings{GetParam().systemVersion, GetParam().local, std::nullopt});
    ASSERT_TRUE(road_->startSupervisor());
    ASSERT_TRUE(road_->mount()) << road_->memfsErrors() << road_->supervisor().log() << road_->systemLog();
  }

  std::filesystem::path at(const std::string& name) const { return road_->mountPoint() / name; }

  std::unique_ptr<MountRoad> road_;
};

TEST_P(MountRoadEndToEnd, OrdinaryFileOperationsGiveExactResultsAndEveryLookupIsGivenBack) {
#if defined(QUARN_TEST_ADDRESS_SANITIZER)
  // Under the sanitizer the full script alone takes six minutes: the smaller
  // one crosses the same kinds of requests.
  const bool full = false;
#else
  const bool full = GetParam().full;
#endif
  // Create and write 100 MiB in 1 MiB writes, then read it back.
  const std::size_t kBig = (full ? 100 : 8) * kMiB;
  int fd = ::open(at("a").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (std::size_t offset = 0; offset < kBig; offset += kMiB) {
    const auto chunk = patternChunk(offset, kMiB);
    ASSERT_EQ(::pwrite(fd, chunk.data(), kMiB, static_cast<off_t>(offset)), static_cast<ssize_t>(kMiB));
  }
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  struct stat st {};
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kBig);
  EXPECT_EQ(st.st_uid, 0u);
  fd = ::open(at("a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> chunk(kMiB);
  for (std::size_t offset = 0; offset < kBig; offset += kMiB) {
    ASSERT_EQ(::pread(fd, chunk.data(), kMiB, static_cast<off_t>(offset)), static_cast<ssize_t>(kMiB));
    ASSERT_TRUE(chunk == patternChunk(offset, kMiB)) << "at offset " << offset;
  }
  ::close(fd);

  // The same MiB written again and again, each write sent on its own: its
  // payload reaches memfs in a copy-on-write view (memfs may write into a
  // request; the sender never sees it) of a region the sender reuses, which
  // memfs keeps and has faulted in already, not in a fresh view per write.
  fd = ::open(at("again").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const auto same = patternChunk(0, kMiB);
  auto rewrite = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(::pwrite(fd, same.data(), kMiB, 0), static_cast<ssize_t>(kMiB));
      ASSERT_EQ(::fsync(fd), 0);
    }
  };
  rewrite(16);
  const long faultsBefore = minorFaultsOf(road_->memfs().pid());
  constexpr int kRewrites = 64;
  rewrite(kRewrites);
  const long faults = minorFaultsOf(road_->memfs().pid()) - faultsBefore;
  // A fresh view of 1 MiB costs 16 faults or more (the kernel maps up to 16
  // pages per fault). AddressSanitizer's own allocations and shadow memory
  // fault in pages of their own, so the count says nothing there.
#if !defined(QUARN_TEST_ADDRESS_SANITIZER)
  EXPECT_LT(faults, kRewrites) << "minor faults of memfs over " << kRewrites << " writes of 1 MiB";
#else
  (void)faults;
#endif
  ::close(fd);
  ASSERT_EQ(::unlink(at("again").c_str()), 0);

  // Append, then truncate.
  fd = ::open(at("a").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "tail", 4), 4);
  ::close(fd);
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kBig + 4);
  fd = ::open(at("a").c_str(), O_RDONLY);
  char tail[4] = {};
  ASSERT_EQ(::pread(fd, tail, 4, static_cast<off_t>(kBig)), 4);
  EXPECT_EQ(std::string(tail, 4), "tail");
  ::close(fd);
  ASSERT_EQ(::truncate(at("a").c_str(), 1000), 0);
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);

  // Rename over an existing file.
  fd = ::open(at("b").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::write(fd, "bee", 3), 3);
  ::close(fd);
  ASSERT_EQ(::rename(at("a").c_str(), at("b").c_str()), 0);
  EXPECT_EQ(::stat(at("a").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::stat(at("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  fd = ::open(at("b").c_str(), O_RDONLY);
  std::vector<char> first(1000);
  ASSERT_EQ(::read(fd, first.data(), 1000), 1000);
  EXPECT_TRUE(first == patternChunk(0, 1000));
  ::close(fd);

  // Hard and symbolic links.
  ASSERT_EQ(::link(at("b").c_str(), at("h").c_str()), 0);
  struct stat linked {};
  ASSERT_EQ(::stat(at("h").c_str(), &linked), 0);
  ASSERT_EQ(::stat(at("b").c_str(), &st), 0);
  EXPECT_EQ(linked.st_ino, st.st_ino);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::symlink("b", at("s").c_str()), 0);
  char target[16] = {};
  EXPECT_EQ(::readlink(at("s").c_str(), target, sizeof target), 1);
  EXPECT_EQ(std::string(target), "b");
  ASSERT_EQ(::stat(at("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);

  // Mode and times.
  ASSERT_EQ(::chmod(at("b").c_str(), 0600), 0);
  const timespec times[2] = {{1000000000, 123}, {1200000000, 456000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("b").c_str(), times, 0), 0);
  ASSERT_EQ(::stat(at("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 456000);

  // Extended attributes.
  ASSERT_EQ(::setxattr(at("b").c_str(), "user.one", "1", 1, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::setxattr(at("b").c_str(), "user.two", "22", 2, XATTR_CREATE), 0);
  EXPECT_EQ(::setxattr(at("b").c_str(), "user.two", "x", 1, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  char names[64] = {};
  const ssize_t listed = ::listxattr(at("b").c_str(), names, sizeof names);
  ASSERT_GT(listed, 0);
  std::set<std::string> attributeNames;
  for (const char* name = names; name < names + listed; name += std::strlen(name) + 1) attributeNames.insert(name);
  EXPECT_EQ(attributeNames, (std::set<std::string>{"user.one", "user.two"}));
  char value[8] = {};
  EXPECT_EQ(::getxattr(at("b").c_str(), "user.two", value, sizeof value), 2);
  EXPECT_EQ(std::string(value, 2), "22");
  ASSERT_EQ(::removexattr(at("b").c_str(), "user.one"), 0);
  EXPECT_EQ(::getxattr(at("b").c_str(), "user.one", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  // A directory of 10,000 entries, listed exactly, then removed whole.
  const int kEntries = full ? 10000 : 1000;
  ASSERT_EQ(::mkdir(at("many").c_str(), 0755), 0);
  for (int i = 0; i < kEntries; ++i) {
    // mknod makes the entry in one request where open and close take four.
    ASSERT_EQ(::mknod(at("many/f" + std::to_string(i)).c_str(), S_IFREG | 0644, 0), 0)
        << i << ": " << std::strerror(errno);
  }
  const auto entries = namesIn(at("many"));
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
  EXPECT_TRUE(entries.contains("f0") && entries.contains("f" + std::to_string(kEntries - 1)));
  EXPECT_EQ(std::filesystem::remove_all(at("many")), static_cast<std::uintmax_t>(kEntries + 1));
  EXPECT_EQ(::stat(at("many").c_str(), &st), -1);

  ASSERT_EQ(::unlink(at("s").c_str()), 0);
  ASSERT_EQ(::unlink(at("h").c_str()), 0);
  ASSERT_EQ(::unlink(at("b").c_str()), 0);
  EXPECT_TRUE(namesIn(road_->mountPoint()).empty());

  // After the unmount the module gave back every lookup it held.
  EXPECT_EQ(road_->unmountAndWait(), 0) << road_->memfsErrors();
  EXPECT_EQ(road_->ledger(), "");
  EXPECT_TRUE(road_->waitForModuleEnd(std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(BuildsAndGenerations, MountRoadEndToEnd,
                         ::testing::Values(RoadCase{"UrlBuildOn26", "26.0", false, false},
                                           RoadCase{"UrlBuildOn27", "27.0", false, true},
                                           RoadCase{"DeviceBuildOn26", "26.0", true, false},
                                           RoadCase{"DeviceBuildOn27", "27.0", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing
