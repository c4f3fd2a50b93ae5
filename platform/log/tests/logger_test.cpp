/*
 * Exercises logging from a Logger call through to what a capture or the store file holds. Tests on
 * StoreTest point the system root at a temporary directory, log, and read the file back with
 * readStore. They cover round trips, a missing root, concurrent processes, rotation and file
 * permissions.
 */
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/log_store.h"
#include "platform/log/logger.h"
#include "platform/system/administrators.h"
#include "platform/system/system_paths.h"
#include "tests/support/temporary_directory.h"

using namespace quarn::log;
using quarn::system::setSystemRootForTesting;
using quarn::system::SystemPath;
using quarn::system::systemPath;

namespace {
// The directory is a member, so it exists before SetUp and is destroyed only after TearDown has
// lifted the root override.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override { setSystemRootForTesting(root_.path()); }
  void TearDown() override { setSystemRootForTesting(std::nullopt); }
  quarn::testing::TemporaryDirectory root_{"quarn-log"};
};
}  // namespace

TEST(Logger, CaptureSeesLevelsCategoriesAndTexts) {
  // Replaces the store by default, so this test needs no temporary root.
  ScopedCapture capture;
  Logger logger("kx.quarn", "foundation");
  logger.debug("d %d", 1);
  logger.info("i %s", "two");
  logger.notice("n");
  logger.error("e %@", std::runtime_error("failure"));
  logger.fault("f %llu", 5ULL);
  auto records = capture->records();
  // Must stop the test on a mismatch, since fixed indexes follow.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(records[3].message, "e failure");
  EXPECT_EQ(records[4].level, Level::fault);
  for (auto& r : records) {
    EXPECT_EQ(r.subsystem, "kx.quarn");
    EXPECT_EQ(r.category, "foundation");
  }
  EXPECT_TRUE(capture->contains("i two"));
}

TEST_F(StoreTest, RecordRoundTripsThroughTheStore) {
  // The newline is escaped in the JSON, so the record still takes one line of the file and
  // readStore finds one record.
  Logger("kx.quarn", "xpc").error("quote \" slash / newline\n unicode é");
  auto records = readStore(systemPath(SystemPath::logStore));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "quote \" slash / newline\n unicode é");
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].category, "xpc");
  EXPECT_EQ(records[0].pid, ::getpid());
}

// A process that outlives its root (a test's child that logs its end after the
// test removed the root) keeps its record to itself rather than making the
// root again.
TEST_F(StoreTest, ARemovedRootIsNotMadeAgain) {
  const std::filesystem::path gone = root_.path() / "removed-root";
  setSystemRootForTesting(gone);
  // No folder can be made below a missing root, so the open fails and the record goes to standard
  // error.
  Logger("kx.quarn", "xpc").error("the last words of a process whose root is gone");
  EXPECT_FALSE(std::filesystem::exists(gone));
  std::filesystem::create_directory(gone);
  // The failed open left no descriptor, so this record tries again although the path is unchanged.
  Logger("kx.quarn", "xpc").error("and of one whose root is there");
  EXPECT_EQ(readStore(systemPath(SystemPath::logStore)).size(), 1u);
}

TEST_F(StoreTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  // 4 * 4 * 250 = 4000 records of a few hundred bytes stay far below maximumStoreSize, so no
  // rotation moves any out of the file read below.
  constexpr int kProcesses = 4, kThreads = 4, kRecords = 250;
  auto writeMany = [](int process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([=] {
        Logger logger("kx.quarn", "stress");
        for (int i = 0; i < kRecords; ++i) logger.notice("p%d t%d r%d %s", process, t, i, std::string(200, 'x'));
      });
    }
    for (auto& thread : threads) thread.join();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    // Forks come before this process starts its own writers: a child gets only the calling thread,
    // and a mutex held by another would stay locked in it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writeMany(p);
      // Leaves without running the rest of the test or the fixture's destructor, which belong to
      // the parent.
      _exit(0);
    }
    children.push_back(pid);
  }
  writeMany(0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto records = readStore(systemPath(SystemPath::logStore));
  // The record count shows loss or torn lines, which readStore skips; the set shows that no
  // message arrived twice in place of another.
  std::set<std::string> unique;
  for (auto& r : records) unique.insert(r.message);
  EXPECT_EQ(records.size(), size_t(kProcesses * kThreads * kRecords));
  EXPECT_EQ(unique.size(), size_t(kProcesses * kThreads * kRecords));
}

// A store that grows full becomes the older one, replacing the one before:
// the oldest records go first, and none is lost between the two files.
TEST_F(StoreTest, TheStoreKeepsItsNewestRecordsWithinItsBound) {
  Logger logger("kx.quarn", "flood");
  // Stays under the 4096-byte cap on one value, so the filler is written whole.
  const std::string filler(4000, 'x');
  // 2 * 33554432 / 4000 gives 16777, plus 100 makes 16877 records, each longer than 4000 bytes
  // once encoded.
  const int count = static_cast<int>(2 * maximumStoreSize / 4000) + 100;  // more than both files hold
  for (int i = 0; i < count; ++i) logger.error("r%d %s", i, filler);
  const auto store = systemPath(SystemPath::logStore);
  for (const auto& file : {rotatedStore(store), store}) {
    SCOPED_TRACE(file.string());
    // The size is checked after each write, so a file may pass the limit by its last record; 5000
    // bytes leave room for that.
    EXPECT_LE(std::filesystem::file_size(file), static_cast<std::uintmax_t>(maximumStoreSize) + 5000);
  }
  const auto older = readStore(rotatedStore(store)), newer = readStore(store);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  // For "r123 xxx" this drops the r, and stoi stops at the space, giving 123.
  auto number = [](const Record& record) { return std::stoi(record.message.substr(1)); };
  EXPECT_GT(number(older.front()), 0) << "the oldest records went first";
  // The numbers run on from the older file into the newer, so rotation lost nothing at the seam.
  EXPECT_EQ(number(older.back()) + 1, number(newer.front()));
  EXPECT_EQ(number(newer.back()), count - 1);
  // With the first and last numbers known, an equal count rules out gaps inside either file.
  EXPECT_EQ(older.size() + newer.size(), static_cast<std::size_t>(count - number(older.front())));
}

// Root's store names every user's volumes: root and the group "admin" read it.
TEST_F(StoreTest, TheStoreIsForRootAndTheAdministratorsAlone) {
  Logger("kx.quarn", "xpc").error("a volume of someone's");
  struct stat status {};
  ASSERT_EQ(::stat(systemPath(SystemPath::logStore).c_str(), &status), 0);
  // The store sets this mode with fchmod after opening, so the umask doesn't alter it.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // Only a writer running as root changes the group, and it falls back to group 0 without an
  // administrators' group.
  if (::geteuid() == 0) {
    EXPECT_EQ(status.st_gid, quarn::system::administratorGroup().value_or(0));
  }
}

// Each line fails at a different step: the first doesn't parse, the second lacks a timestamp, so
// at() throws, and the third is valid JSON but not an object.
TEST(LogStore, MalformedLinesAreSkipped) {
  EXPECT_FALSE(decodeRecord("not json"));
  EXPECT_FALSE(decodeRecord("{\"level\": 3}"));
  EXPECT_FALSE(decodeRecord("[1,2]"));
}
