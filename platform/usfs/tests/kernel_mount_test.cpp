// Real mounts: the memory volume served to the kernel and used by ordinary
// programs, and its lifecycle as the system drives it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/system/unique_fd.h"
#include "platform/usfs/tests/kernel_fixture.h"

namespace quarn::usfs::testing {
namespace {

using Events = std::vector<std::string>;

// Joins at most count events, each closed by a semicolon, for a failure message. {"open", "close"}
// with a count of 20 gives "open;close;", because the smaller of count and the list's size ends
// the loop.
std::string firstLines(const Events& events, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < std::min(count, events.size()); ++i) joined += events[i] + ";";
  return joined;
}

// Checks both directions: what the delegate holds must come out through ls and cat, and what cp,
// mv and rm do must be found in the delegate's items. The steps build on one another, so a later
// expectation rests on the files the earlier steps left.
TEST(KernelMount, OrdinaryProgramsSeeExactlyWhatTheDelegateHolds) {
  REQUIRE_FUSE();
  KernelVolume volume;
  volume.delegate().addFile("/hello.txt", "Hello, volume\n");
  volume.delegate().addDirectory("/docs");
  volume.delegate().addFile("/docs/a.txt", "alpha\n");
  MOUNT_OR_FAIL(volume, {"noreadahead", "negative_vncache", "negative_timeout=1.0", "fsname=Tamber Disk"});

  auto ls = runTool({"/bin/ls", "-1A", volume.path("/")});
  EXPECT_EQ(ls.status, 0) << ls.error;
  EXPECT_EQ(ls.output, "docs\nhello.txt\n");

  auto cat = runTool({"/bin/cat", volume.path("/hello.txt"), volume.path("/docs/a.txt")});
  EXPECT_EQ(cat.status, 0) << cat.error;
  EXPECT_EQ(cat.output, "Hello, volume\nalpha\n");

  // cp in, out and within the volume, with a file larger than one request.
  const std::string big = [] {
    std::string text;
    // Appends "0,1,2,..." until 300,000 bytes are reached; the last number is 51851 and the text
    // is 300,002 bytes long. The numbers keep changing along the text, so a lost, repeated or
    // misplaced part shows up in the comparison.
    for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + ",";
    return text;
  }();
  const auto outside = volume.mountPoint().parent_path() / "big.txt";
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before cp opens it.
    std::ofstream(outside) << big;
  }
  auto cpIn = runTool({"/bin/cp", outside.string(), volume.path("/docs/big.txt")});
  EXPECT_EQ(cpIn.status, 0) << cpIn.error;
  EXPECT_EQ(volume.delegate().contentOf("/docs/big.txt"), big);
  auto cpWithin = runTool({"/bin/cp", volume.path("/docs/big.txt"), volume.path("/copy.txt")});
  EXPECT_EQ(cpWithin.status, 0) << cpWithin.error;
  EXPECT_EQ(volume.delegate().contentOf("/copy.txt"), big);
  const auto back = volume.mountPoint().parent_path() / "back.txt";
  auto cpOut = runTool({"/bin/cp", volume.path("/copy.txt"), back.string()});
  EXPECT_EQ(cpOut.status, 0) << cpOut.error;
  std::stringstream copied;
  copied << std::ifstream(back).rdbuf();
  EXPECT_EQ(copied.str(), big);

  // mv of a file and of a folder with its contents, then rm.
  auto mvFile = runTool({"/bin/mv", volume.path("/hello.txt"), volume.path("/docs/hi.txt")});
  EXPECT_EQ(mvFile.status, 0) << mvFile.error;
  // The delegate keys its items by full path, so this one rename has to rewrite the keys below the
  // folder too: /docs/hi.txt becomes /papers/hi.txt.
  auto mvFolder = runTool({"/bin/mv", volume.path("/docs"), volume.path("/papers")});
  EXPECT_EQ(mvFolder.status, 0) << mvFolder.error;
  EXPECT_EQ(volume.delegate().contentOf("/papers/hi.txt"), "Hello, volume\n");
  auto catMoved = runTool({"/bin/cat", volume.path("/papers/hi.txt")});
  EXPECT_EQ(catMoved.output, "Hello, volume\n");
  auto rm = runTool({"/bin/rm", volume.path("/papers/a.txt"), volume.path("/copy.txt")});
  EXPECT_EQ(rm.status, 0) << rm.error;
  // After the rm above, /papers still holds big.txt and hi.txt, so the removal must be refused.
  // The message checked is the text for ENOTEMPTY, which shows that the delegate's own error
  // number reaches the program.
  auto rmFull = runTool({"/bin/rmdir", volume.path("/papers")});
  EXPECT_NE(rmFull.status, 0);
  EXPECT_NE(rmFull.error.find("Directory not empty"), std::string::npos) << rmFull.error;
  auto lsAfter = runTool({"/bin/ls", "-1AR", volume.path("/")});
  EXPECT_EQ(lsAfter.output, volume.path("/") + ":\npapers\n\n" + volume.path("/papers") + ":\nbig.txt\nhi.txt\n");
  auto missing = runTool({"/bin/cat", volume.path("/papers/gone.txt")});
  EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos) << missing.error;
}

TEST(KernelMount, Renameat2ExchangesAndRefusesToReplace) {
  REQUIRE_FUSE();
  KernelVolume volume;
  volume.delegate().addFile("/one", "1");
  volume.delegate().addFile("/two", "2");
  volume.delegate().addDirectory("/dir");
  volume.delegate().addFile("/dir/inside", "in");
  MOUNT_OR_FAIL(volume);
  // Runs the helper program on two paths of the volume and returns what it printed, which is the
  // word the cases below compare with.
  const auto rename = [&](const std::string& mode, const std::string& from, const std::string& to) {
    const auto outcome = runTool({programPath("usfs_renameat2").string(), mode, volume.path(from), volume.path(to)});
    return outcome.output;
  };
  struct Case {
    std::string mode, from, to, answer;
  };
  // The cases run in this order on one volume, each starting from what the last one left. The
  // first is refused and changes nothing; the second makes /one "2" and /two "1"; the third is
  // refused; the fourth moves "2" to /three; the fifth swaps that file with the folder /dir. So
  // /dir ends as a file holding "2", and the folder's item is found at /three/inside.
  const Case cases[] = {
      {"noreplace", "/one", "/two", "EEXIST\n"},
      {"exchange", "/one", "/two", "ok\n"},
      {"exchange", "/one", "/absent", "ENOENT\n"},
      {"noreplace", "/one", "/three", "ok\n"},
      {"exchange", "/three", "/dir", "ok\n"},
  };
  for (const auto& [mode, from, to, answer] : cases) {
    SCOPED_TRACE(mode + " " + from + " " + to);
    EXPECT_EQ(rename(mode, from, to), answer);
  }
  EXPECT_EQ(volume.delegate().contentOf("/two"), "1");
  EXPECT_EQ(volume.delegate().contentOf("/dir"), "2");        // the file /one, renamed twice
  EXPECT_EQ(volume.delegate().contentOf("/three/inside"), "in");  // the folder, exchanged
  auto cat = runTool({"/bin/cat", volume.path("/two"), volume.path("/dir"), volume.path("/three/inside")});
  EXPECT_EQ(cat.output, "12in");
}

TEST(KernelMount, AnUnmountFromOutsideGivesWillUnmountThenDidUnmount) {
  REQUIRE_FUSE();
  KernelVolume volume;
  MOUNT_OR_FAIL(volume);
  // The unmount is asked for by another program, so the file system object learns of it from the
  // kernel's side and must still go through both lifecycle steps.
  auto unmount = runTool({"/usr/bin/fusermount3", "-u", volume.mountPoint().string()});
  EXPECT_EQ(unmount.status, 0) << unmount.error;
  // The recorder adds the name to the delegate's events before it wakes this wait, so the list
  // read next already ends with the notification. Reading it without waiting would race with the
  // unmount.
  ASSERT_TRUE(volume.recorder().waitFor(kKSUserFileSystemDidUnmount));
  EXPECT_EQ(volume.delegate().events(), (Events{"willMount", "kKSUserFileSystemDidMount", "willUnmount",
                                                "kKSUserFileSystemDidUnmount"}));
  EXPECT_FALSE(isMountPoint(volume.mountPoint()));
}

TEST(KernelMount, UnmountByTheFileSystemObject) {
  REQUIRE_FUSE();
  KernelVolume volume;
  MOUNT_OR_FAIL(volume);
  // The same events are expected as after an unmount from outside: the delegate must not be able
  // to tell the two apart by their order or number.
  volume.fileSystem().unmount();
  ASSERT_TRUE(volume.recorder().waitFor(kKSUserFileSystemDidUnmount));
  EXPECT_FALSE(isMountPoint(volume.mountPoint()));
  EXPECT_EQ(volume.delegate().events(), (Events{"willMount", "kKSUserFileSystemDidMount", "willUnmount",
                                                "kKSUserFileSystemDidUnmount"}));
}

// Each case spoils the mount point in its own way and expects the system's reason in the failure
// text. The exact event list also shows that a failed mount brings neither a DidMount nor the two
// unmount steps.
TEST(KernelMount, AMountThatCannotHappenPostsMountFailedOnly) {
  REQUIRE_FUSE();
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", [](const auto& point) { std::filesystem::remove(point); }, "No such file or directory"},
      {"a file", [](const auto& point) {
         std::filesystem::remove(point);
         std::ofstream(point) << "x";
       }, "Not a directory"},
  };
  for (const auto& [name, prepare, reason] : cases) {
    SCOPED_TRACE(name);
    // A new volume for each case keeps the event list free of the previous case's entries. The
    // mount point is spoiled after construction, because its path comes from the volume.
    KernelVolume volume;
    prepare(volume.mountPoint());
    const auto failure = volume.mount();
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(reason), std::string::npos) << *failure;
    EXPECT_EQ(volume.delegate().events(), (Events{"willMount", "kKSUserFileSystemMountFailed"}));
  }
}

// Counts the read callbacks the kernel's requests become.
class ReadCountingDelegate final : public MemoryDelegate {
public:
  CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const FileHandle& userData,
                                              std::span<char> buffer, std::int64_t offset) override {
    // Counted before the base class answers, so reads that fail or return 0 bytes at the end of
    // the file count too. The counter is atomic because callbacks may run on other threads than
    // the test that reads it.
    reads_.fetch_add(1);
    return MemoryDelegate::readFileAtPath(path, userData, buffer, offset);
  }
  int reads() const { return reads_.load(); }

private:
  std::atomic<int> reads_{0};
};

// Copies 4 MiB out of the volume and bounds the number of read callbacks. At most 128 reads means
// an average of at least 32 KiB a request, eight pages of 4 KiB.
TEST(KernelMount, ASequentialReadComesInRequestsLargerThanAPageWithTheDiskVolumesOptions) {
  REQUIRE_FUSE();
  auto delegate = std::make_shared<ReadCountingDelegate>();
  KernelVolume volume(delegate);
  std::string content(4 << 20, '\0');
  // The i * 7 term repeats every 256 bytes and so alone would make all 4 KiB pages alike; i / 4096
  // shifts each page by one. Page 0 starts with byte 0 and page 1 with byte 1, so swapped
  // neighbours are noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  delegate->addFile("/big.bin", content);
  MOUNT_OR_FAIL(volume, {"noreadahead", "noubc", "negative_vncache", "fsname=Tamber Disk"});

  const auto copy = volume.mountPoint().parent_path() / "copy.bin";
  auto cp = runTool({"/bin/cp", volume.path("/big.bin"), copy.string()});
  ASSERT_EQ(cp.status, 0) << cp.error;
  std::stringstream copied;
  copied << std::ifstream(copy, std::ios::binary).rdbuf();
  // Compares with EXPECT_TRUE so that a mismatch prints the short message and not two strings of 4
  // MiB.
  EXPECT_TRUE(copied.str() == content) << "the copy differs";
  // A page a request would be 1,024 of them.
  EXPECT_LE(delegate->reads(), 128) << "4 MiB were read in " << delegate->reads() << " requests";
}

// Knows every item's attributes at once, and counts the lookups the
// kernel still asks for.
class KnowingDelegate final : public MemoryDelegate {
public:
  CallbackResult<AttributeDictionary> attributesOfItemAtPath(const std::string& path,
                                                             const FileHandle& userData) override {
    // The root and the listed folder are left out, because walking to /many may ask for their
    // attributes whatever the listing brought; the entries are what the test is about.
    if (path != "/" && path != "/many") lookups_.fetch_add(1);
    return MemoryDelegate::attributesOfItemAtPath(path, userData);
  }
  std::optional<AttributeDictionary> knownAttributesOfItemAtPath(const std::string& path) override {
    // Names the base class explicitly: a plain call would reach the override above and count as a
    // lookup. A failure becomes an empty optional, meaning that nothing is known.
    auto answer = MemoryDelegate::attributesOfItemAtPath(path, nullptr);
    return answer ? std::optional<AttributeDictionary>(*answer) : std::nullopt;
  }
  int lookups() const { return lookups_.load(); }

private:
  std::atomic<int> lookups_{0};
};

TEST(KernelMount, AListingHandsTheKernelTheAttributesTheDelegateKnowsSoLsLAsksNoLookups) {
  REQUIRE_FUSE();
  auto delegate = std::make_shared<KnowingDelegate>();
  KernelVolume volume(delegate);
  // Enough entries that the kernel reads the listing in many parts.
  constexpr int kCount = 300;
  delegate->addDirectory("/many");
  // The file f<i> is i bytes long, so its size can be checked against its own name: f37 must be
  // listed with size 37.
  for (int i = 0; i < kCount; ++i) delegate->addFile("/many/f" + std::to_string(i), std::string(i, 'x'));
  // Long validities, so a slow machine's ls -l still finds what the listing
  // brought.
  MOUNT_OR_FAIL(volume, {"entry_timeout=600", "attr_timeout=600"});

  auto ls = runTool({"/bin/ls", "-ln", volume.path("/many")});
  ASSERT_EQ(ls.status, 0) << ls.error;
  std::istringstream lines(ls.output);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string mode, links, owner, group, size, month, day, time, name;
    // A line of fewer than nine fields, such as the "total" line ls prints first, fails the
    // extraction and is skipped.
    if (!(fields >> mode >> links >> owner >> group >> size >> month >> day >> time >> name)) continue;
    // rfind with position 0 tests for the prefix alone; the digits after the 'f' are then the
    // expected size.
    ASSERT_EQ(name.rfind('f', 0), 0u) << line;
    EXPECT_EQ(size, name.substr(1)) << line;
    ++seen;
  }
  EXPECT_EQ(seen, kCount) << ls.output;
  EXPECT_EQ(delegate->lookups(), 0) << "ls -l of " << kCount << " entries asked for lookups";
}

TEST(KernelMount, TruncationsReachTheDelegateWithTheHandleOfTheirOpen) {
  REQUIRE_FUSE();
  KernelVolume volume;
  volume.delegate().addFile("/a.txt", "alpha");
  volume.delegate().addFile("/b.txt", "bravo");
  MOUNT_OR_FAIL(volume);
  // Truncates by path without an open of its own, so the delegate should hear a null handle,
  // logged as "none". It also uses up no handle number, which leaves #1 for the open below.
  ASSERT_EQ(::truncate(volume.path("/b.txt").c_str(), 2), 0) << std::strerror(errno);
  {
    // The inner block closes the descriptor before the contents are checked. If O_TRUNC had no
    // effect, "alpha" would become "xypha" instead of "xy".
    const system::UniqueFd file(::open(volume.path("/a.txt").c_str(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(file) << std::strerror(errno);
    ASSERT_EQ(::write(file.get(), "xy", 2), 2);
  }
  EXPECT_EQ(volume.delegate().contentOf("/a.txt"), "xy");
  EXPECT_EQ(volume.delegate().contentOf("/b.txt"), "br");
  Events truncations;
  for (const auto& event : volume.delegate().events()) {
    // Keeps events by prefix, so lifecycle and release entries drop out and the order of the
    // remaining ones can be compared exactly.
    if (event.rfind("truncate", 0) == 0 || event.rfind("open", 0) == 0) truncations.push_back(event);
  }
  EXPECT_EQ(truncations, (Events{"truncate /b.txt 2 handle none", "open /a.txt handle #1",
                                 "truncate /a.txt 0 handle #1"}))
      << firstLines(volume.delegate().events(), 20);
}

}  // namespace
}  // namespace quarn::usfs::testing
