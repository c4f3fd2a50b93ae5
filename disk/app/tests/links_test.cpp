#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "disk/app/desktop_entry.h"
#include "disk/app/links.h"
#include "disk/app/login_items.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_user.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;

class Received {
public:
  void add(std::string link) {
    std::lock_guard lock(mutex_);
    links_.push_back(std::move(link));
    changed_.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return links_.size() >= count; });
    return links_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> links_;
};

TEST(LinkServer, HandsLinksOverAndRefusesASecondServerAndHostilePeers) {
  quarn::testing::TemporaryDirectory folder("quarn-links");
  const fs::path socket = folder.path() / "run" / "link.sock";
  Received received;
  LinkServer server(socket, [&](std::string link) { received.add(std::move(link)); });
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THROW(LinkServer(socket, [](std::string) {}), std::system_error);

  // A peer that says nothing, one that floods, one that leaves at once.
  auto connectRaw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  int silent = connectRaw();
  int flood = connectRaw();
  std::string junk(64 * 1024, 'x');
  [[maybe_unused]] auto sent = ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(connectRaw());

  EXPECT_EQ(sendLink(socket, "tamberdiskmount:///Office"), LinkDelivery::delivered);
  EXPECT_EQ(sendLink(socket, "two\nlines"), LinkDelivery::refused);
  EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"tamberdiskmount:///Office"});
  ::close(silent);
  ::close(flood);
  EXPECT_EQ(sendLink(folder.path() / "run" / "nobody.sock", "x"), LinkDelivery::noInstance);
}

TEST(LinkServer, AFolderThatIsNotPrivateIsRefused) {
  quarn::testing::TemporaryDirectory folder("quarn-links");
  fs::create_directories(folder.path() / "open");
  ::chmod((folder.path() / "open").c_str(), 0755);
  EXPECT_THROW(LinkServer(folder.path() / "open" / "link.sock", [](std::string) {}), std::system_error);
}

TEST(LinkServer, AnotherUsersProcessIsRefusedWithoutBeingRead) {
  if (!quarn::testing::TestUser::available()) GTEST_SKIP() << quarn::testing::TestUser::missingReason();
  quarn::testing::TemporaryDirectory folder("quarn-links");
  const fs::path socket = folder.path() / "run" / "link.sock";
  Received received;
  LinkServer server(socket, [&](std::string link) { received.add(std::move(link)); });
  // Open the door as a careless set-up would: only the uid check is left.
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(socket.parent_path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  quarn::testing::TestUser other;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  static const char kLink[] = "tamberdiskmount:///Office\n";
  // The child makes system calls only: it forked from a process with threads.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(other.gid()) != 0 || ::setuid(other.uid()) != 0) ::_exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    [[maybe_unused]] auto sent = ::send(fd, kLink, sizeof kLink - 1, MSG_NOSIGNAL);
    char answer[16] = {};
    auto got = ::read(fd, answer, sizeof answer - 1);
    ::_exit(got > 0 && std::strncmp(answer, "ok", 2) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "90: no identity change, 91: no connection, 0: accepted";
  EXPECT_EQ(server.refusedPeers(), 1u);
  EXPECT_EQ(sendLink(socket, "tamberdiskmount:///Mine"), LinkDelivery::delivered);
  EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"tamberdiskmount:///Mine"});
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DesktopEntries, TheLinkHandlerIsRegisteredAndOtherDefaultsKept) {
  quarn::testing::TemporaryDirectory folder("quarn-desktop");
  const fs::path list = folder.path() / "config" / "mimeapps.list";
  fs::create_directories(list.parent_path());
  std::ofstream(list) << "[Default Applications]\ntext/html=browser.desktop\n"
                         "x-scheme-handler/tamberdiskmount=old.desktop\n[Added Associations]\ntext/plain=ed.desktop\n";
  registerLinkHandler("/opt/Tamber Disk/tamberdisk", folder.path() / "applications", list);
  auto entry = read(folder.path() / "applications" / "tamberdisk.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/Tamber Disk/tamberdisk\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tamberdiskmount;\n"), std::string::npos);
  EXPECT_EQ(read(list),
            "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/tamberdiskmount=tamberdisk.desktop\n"
            "[Added Associations]\ntext/plain=ed.desktop\n");
  // A name with a line break stays one line.
  DesktopEntry odd;
  odd.name = "A\nExec=/bin/evil";
  odd.exec = {"/bin/x$y"};
  auto text = desktopEntryText(odd);
  EXPECT_EQ(text.find("\nExec=/bin/evil"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/bin/x\\\\$y\""), std::string::npos) << text;
}

TEST(Autostart, AnyEntryThatStartsTheApplicationCounts) {
  quarn::testing::TemporaryDirectory folder("quarn-autostart");
  const fs::path app = folder.path() / "app";
  fs::create_directories(app);
  std::ofstream(app / "tamberdisk") << "";
  const fs::path autostart = folder.path() / "autostart";
  auto items = autostartEntries(app / "tamberdisk", autostart);
  EXPECT_FALSE(items->contains());
  fs::create_directories(autostart);
  std::ofstream(autostart / "other.desktop") << "[Desktop Entry]\nExec=/usr/bin/other\n";
  EXPECT_FALSE(items->contains());
  std::ofstream(autostart / "by-hand.desktop") << "[Desktop Entry]\nExec=" << (app / "tamberdisk").string()
                                               << " --headless\n";
  EXPECT_TRUE(items->contains());
  EXPECT_TRUE(items->remove());
  EXPECT_FALSE(fs::exists(autostart / "by-hand.desktop"));
  EXPECT_TRUE(fs::exists(autostart / "other.desktop"));
  EXPECT_FALSE(items->contains());
  EXPECT_TRUE(items->add());
  EXPECT_TRUE(items->contains());
  EXPECT_TRUE(fs::exists(autostart / "tamberdisk.desktop"));
}

}  // namespace
}  // namespace quarn::disk
