// The volume delegate mounted for real through the kernel against Apache
// mod_dav: the everyday file operations of programs, as they reach the
// server.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "disk/volume/tests/apache_volume.h"
#include "platform/usfs/tests/kernel_fixture.h"
#include "tests/support/file_contents.h"

namespace quarn::disk::testing {
namespace {

using usfs::testing::runTool;
using namespace std::chrono_literals;

#define MOUNT_APACHE_OR_SKIP(volume)                                                        \
  if (const auto missing = ::quarn::usfs::testing::missingFuseFacility()) GTEST_SKIP() << *missing; \
  if (!::quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";   \
  if (const auto failure = (volume).mount()) FAIL() << *failure

// A file reaches the server when it is released, which the kernel does
// after the program's close returned: what the server holds is awaited.
std::string serverHolds(ApacheVolume& volume, const std::string& name, const std::string& expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto held = quarn::testing::fileContents(volume.serverPath(name));
  while (held != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = quarn::testing::fileContents(volume.serverPath(name));
  }
  return held;
}

// Puts a file or a folder on the server as another client would, owned
// like the server's own items (the server keeps its properties beside them).
void ownLikeTheServer(ApacheVolume& volume, const std::filesystem::path& path) {
  struct stat owner {};
  ::stat(volume.serverPath("").c_str(), &owner);
  [[maybe_unused]] int ignored = ::chown(path.c_str(), owner.st_uid, owner.st_gid);
}
void seed(ApacheVolume& volume, const std::string& name, const std::string& bytes) {
  auto path = volume.serverPath(name);
  std::ofstream(path, std::ios::binary) << bytes;
  ownLikeTheServer(volume, path);
}
void seedFolder(ApacheVolume& volume, const std::string& name) {
  std::filesystem::create_directories(volume.serverPath(name));
  ownLikeTheServer(volume, volume.serverPath(name));
}

usfs::testing::ToolOutcome shell(const std::string& script, std::chrono::seconds limit = 60s) {
  return runTool({"/bin/sh", "-c", script}, limit);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(DelegateMount, AHundredMebibyteFileCopiedInAndOutIsUnchanged) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  auto original = volume.home() / "original.bin";
  auto back = volume.home() / "back.bin";
  auto made = shell("head -c 104857600 /dev/urandom > " + quoted(original.string()));
  ASSERT_EQ(made.status, 0) << made.error;
  auto in = runTool({"/bin/cp", original.string(), volume.path("big.bin")}, 240s);
  ASSERT_EQ(in.status, 0) << in.error;
  auto size = std::filesystem::file_size(original);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  std::error_code missing;
  while (std::filesystem::file_size(volume.serverPath("big.bin"), missing) != size &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runTool({"/usr/bin/cmp", original.string(), volume.serverPath("big.bin").string()}).status, 0)
      << "the server holds what was copied in";
  auto out = runTool({"/bin/cp", volume.path("big.bin"), back.string()}, 240s);
  ASSERT_EQ(out.status, 0) << out.error;
  auto compared = runTool({"/usr/bin/cmp", original.string(), back.string()});
  EXPECT_EQ(compared.status, 0) << compared.output;
}

TEST(DelegateMount, ShellEditsReachTheServerExactly) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  auto at = [&](const std::string& name) { return quoted(volume.path(name)); };
  ASSERT_EQ(shell("echo hello > " + at("f")).status, 0);
  EXPECT_EQ(serverHolds(volume, "f", "hello\n"), "hello\n");
  ASSERT_EQ(shell("echo again >> " + at("f")).status, 0);
  EXPECT_EQ(serverHolds(volume, "f", "hello\nagain\n"), "hello\nagain\n");
  ASSERT_EQ(shell("echo x > " + at("f")).status, 0);
  EXPECT_EQ(serverHolds(volume, "f", "x\n"), "x\n");
  ASSERT_EQ(shell("truncate -s 0 " + at("f")).status, 0);
  EXPECT_EQ(serverHolds(volume, "f", ""), "");
  EXPECT_EQ(shell("test -f " + at("f") + " && test ! -s " + at("f")).status, 0);

  ASSERT_EQ(shell("echo moved > " + at("g") + " && mv " + at("g") + " " + at("h")).status, 0);
  EXPECT_FALSE(std::filesystem::exists(volume.serverPath("g")));
  EXPECT_EQ(serverHolds(volume, "h", "moved\n"), "moved\n");
  EXPECT_EQ(shell("cat " + at("h")).output, "moved\n");
  ASSERT_EQ(shell("rm " + at("h")).status, 0);
  EXPECT_FALSE(std::filesystem::exists(volume.serverPath("h")));

  ASSERT_EQ(shell("mkdir " + at("empty") + " " + at("full") + " && echo keep > " + at("full/keep")).status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(volume.serverPath("empty")));
  auto refused = shell("rmdir " + at("full"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.error.find("not empty"), std::string::npos) << refused.error;
  EXPECT_EQ(serverHolds(volume, "full/keep", "keep\n"), "keep\n");
  ASSERT_EQ(shell("rmdir " + at("empty")).status, 0);
  EXPECT_FALSE(std::filesystem::exists(volume.serverPath("empty")));
}

TEST(DelegateMount, ARenameExchangeSwapsTwoFiles) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  seed(volume, "a", "alpha");
  seed(volume, "b", "bravo");
  ASSERT_EQ(::renameat2(AT_FDCWD, volume.path("a").c_str(), AT_FDCWD, volume.path("b").c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  EXPECT_EQ(serverHolds(volume, "a", "bravo"), "bravo");
  EXPECT_EQ(serverHolds(volume, "b", "alpha"), "alpha");
  EXPECT_EQ(quarn::testing::fileContents(volume.path("a")), "bravo");
  EXPECT_EQ(quarn::testing::fileContents(volume.path("b")), "alpha");
  EXPECT_EQ(::renameat2(AT_FDCWD, volume.path("a").c_str(), AT_FDCWD, volume.path("b").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST(DelegateMount, NamesWithBlanksPlusPercentHashAndBothFormsOfEAcute) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  for (const std::string name : {"with space", "a+b", "100%", "no#1"}) {
    ASSERT_EQ(shell("echo " + quoted(name) + " > " + quoted(volume.path(name))).status, 0) << name;
    EXPECT_EQ(serverHolds(volume, name, name + "\n"), name + "\n") << name;
    EXPECT_EQ(quarn::testing::fileContents(volume.path(name)), name + "\n") << name;
  }
  // Stored by another client once composed, once decomposed: each is found
  // by either spelling and listed as stored.
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  seedFolder(volume, "c");
  seedFolder(volume, "d");
  seed(volume, "c/" + composed, "composed");
  seed(volume, "d/" + decomposed, "decomposed");
  for (const auto& spelling : {composed, decomposed}) {
    EXPECT_EQ(quarn::testing::fileContents(volume.path("c/" + spelling)), "composed");
    EXPECT_EQ(quarn::testing::fileContents(volume.path("d/" + spelling)), "decomposed");
  }
  EXPECT_EQ(shell("ls " + quoted(volume.path("c"))).output, composed + "\n");
  EXPECT_EQ(shell("ls " + quoted(volume.path("d"))).output, decomposed + "\n");
  auto changed = shell("echo changed > " + quoted(volume.path("c/" + decomposed)));
  ASSERT_EQ(changed.status, 0) << changed.error;
  EXPECT_EQ(serverHolds(volume, "c/" + composed, "changed\n"), "changed\n");
  EXPECT_FALSE(std::filesystem::exists(volume.serverPath("c/" + decomposed)));
}

TEST(DelegateMount, TwoProcessesWritingDifferentFilesAtOnce) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  auto write = [&](const std::string& name, char fill) {
    return shell("head -c 5242880 /dev/zero | tr '\\000' '" + std::string(1, fill) + "' > " + quoted(volume.path(name)));
  };
  usfs::testing::ToolOutcome first, second;
  std::thread other([&] { second = write("two", 'b'); });
  first = write("one", 'a');
  other.join();
  ASSERT_EQ(first.status, 0) << first.error;
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(serverHolds(volume, "one", std::string(5242880, 'a')), std::string(5242880, 'a'));
  EXPECT_EQ(serverHolds(volume, "two", std::string(5242880, 'b')), std::string(5242880, 'b'));
}

TEST(DelegateMount, AnUploadThatFailsLeavesTheRescueCopyAndLosesNothing) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  int file = ::open(volume.path("draft.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The server goes away before the file is closed: its upload fails.
  volume.stopServer();
  ::close(file);
  auto rescued = volume.home() / TamberDisk::kRescueFolder / "draft.txt";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (quarn::testing::fileContents(rescued).size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(quarn::testing::fileContents(rescued), bytes);
}

// What a program that writes sees when the server refuses the upload or is
// gone: its fsync and its close fail with the error that says why, the
// bytes wait in the rescue folder, a file that was on the server stays as
// it was, and a new file leaves nothing behind on the server.
TEST(DelegateMount, AFailedUploadFailsTheProgramsFsyncAndCloseAndLosesNothing) {
  quarn::testing::ApacheOptions options;
  options.refusedPuts = {{"full", 507}, {"locked", 423}, {"broken", 500}};
  ApacheVolume volume(options);
  MOUNT_APACHE_OR_SKIP(volume);
  struct Case {
    std::string folder;
    int error;
  };
  const Case cases[] = {{"full", ENOSPC}, {"locked", EBUSY}, {"broken", EIO}, {"gone", EIO}};
  for (const auto& c : cases) seedFolder(volume, c.folder);
  seed(volume, "full/kept.txt", "the server's own bytes");
  auto rescued = [&](const std::string& name, const std::string& bytes) {
    auto path = volume.home() / TamberDisk::kRescueFolder / name;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (quarn::testing::fileContents(path) != bytes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return quarn::testing::fileContents(path);
  };
  for (const auto& c : cases) {
    const std::string name = c.folder + ".txt";
    const std::string bytes = "the bytes of " + name;
    int file = ::open(volume.path(c.folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0) << c.folder << ": " << std::strerror(errno);
    ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << c.folder;
    if (c.folder == "gone") volume.stopServer();  // the connection is cut, nothing answers
    errno = 0;
    EXPECT_EQ(::fsync(file), -1) << c.folder;
    EXPECT_EQ(errno, c.error) << c.folder << ": " << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::close(file), -1) << c.folder;
    EXPECT_EQ(errno, c.error) << c.folder << ": " << std::strerror(errno);
    EXPECT_EQ(rescued(name, bytes), bytes) << c.folder;
    if (c.folder != "gone") {
      EXPECT_FALSE(std::filesystem::exists(volume.serverPath(c.folder + "/" + name))) << c.folder;
    }
    if (c.folder == "full") {
      // A file the server had: refused, kept as it was, and the edit rescued.
      int kept = ::open(volume.path("full/kept.txt").c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(kept, 0) << std::strerror(errno);
      ASSERT_EQ(::write(kept, "edited", 6), 6);
      errno = 0;
      EXPECT_EQ(::close(kept), -1);
      EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
      EXPECT_EQ(rescued("kept.txt", "edited"), "edited");
      EXPECT_EQ(quarn::testing::fileContents(volume.serverPath("full/kept.txt")), "the server's own bytes");
    }
  }
}

// The local store lives in the volume's home folder, here a small file
// system of its own: uploaded copies leave it, so it never fills with files
// the server holds, and a write it has no room for leaves nothing on the
// server.
TEST(DelegateMount, TheLocalStoreShrinksAndAWriteItHasNoRoomForLeavesNothingOnTheServer) {
  ApacheVolume volume;
  if (::mount("tmpfs", volume.home().c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a small file system for the store: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmountHome{volume.home()};
  MOUNT_APACHE_OR_SKIP(volume);
  // Writes `size` bytes in the pieces a program writes; the first failure's errno, else 0.
  auto writeFile = [&](const std::string& name, std::size_t size, int* closeError) {
    std::string piece(65536, static_cast<char>('a' + name.size() % 26));
    int file = ::open(volume.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) return errno;
    int failure = 0;
    for (std::size_t done = 0; done < size && failure == 0; done += piece.size())
      if (::write(file, piece.data(), piece.size()) < 0) failure = errno;
    *closeError = ::close(file) == 0 ? 0 : errno;
    return failure;
  };
  for (int i = 0; i < 10; ++i) {
    int closeError = -1;
    const std::string name = "one-mebibyte-" + std::to_string(i);
    ASSERT_EQ(writeFile(name, 1 << 20, &closeError), 0) << name;
    ASSERT_EQ(closeError, 0) << name << ": " << std::strerror(closeError);
    std::error_code missing;
    EXPECT_EQ(std::filesystem::file_size(volume.serverPath(name), missing), 1u << 20) << name;
  }
  int closeError = 0;
  EXPECT_EQ(writeFile("too-big", 6 << 20, &closeError), ENOSPC);
  EXPECT_NE(closeError, 0);
  // Released after the close: awaited, then nothing of it is on the server.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(volume.serverPath("too-big")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(volume.serverPath("too-big")));
  // Its local copy goes at that release too, which may come later still:
  // the home folder's free room is awaited before the store is used again.
  deadline = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::space(volume.home()).available < (1u << 20) + (128u << 10) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The store has room again.
  ASSERT_EQ(writeFile("after", 1 << 20, &closeError), 0);
  EXPECT_EQ(closeError, 0);
}

// `ls -l` of a folder: the listing brings the entries' attributes, so the
// server sees the folder's requests and none for its entries.
TEST(DelegateMount, LsDashLOfAFolderAsksTheServerNothingForItsEntries) {
  ApacheVolume volume;
  MOUNT_APACHE_OR_SKIP(volume);
  constexpr int kEntries = 50;
  seedFolder(volume, "many");
  for (int i = 0; i < kEntries; ++i) seed(volume, "many/entry-" + std::to_string(i), std::string(i, 'x'));
  auto before = volume.server().accessLog().size();
  auto listed = runTool({"/bin/ls", "-ln", volume.path("many")});
  ASSERT_EQ(listed.status, 0) << listed.error;
  // Sizes as the server holds them.
  EXPECT_NE(listed.output.find(" 49 "), std::string::npos) << listed.output;
  auto log = volume.server().accessLog();
  int entries = 0;
  int listings = 0;
  for (auto line = log.begin() + static_cast<std::ptrdiff_t>(before); line != log.end(); ++line) {
    if (line->find("/dav/many/entry-") != std::string::npos) ++entries;
    if (line->starts_with("PROPFIND /dav/many/ ") || line->starts_with("PROPFIND /dav/many ")) ++listings;
  }
  EXPECT_EQ(entries, 0);
  EXPECT_GE(listings, 1);
}

}  // namespace
}  // namespace quarn::disk::testing
