// A process that serves the in-memory test volume at argv[1] through the
// kernel, for tests that need the server in a process of its own (a user
// other than root, a server that gets killed). It writes one line to
// standard output for each step of the volume's life: "willMount",
// "DidMount", "MountFailed <reason>", "willUnmount", "DidUnmount", and
// exits after the last. A line "unmount" on standard input unmounts.
//
// The volume holds /hello.txt ("Hello, volume\n") and /docs/a.txt.

#include <unistd.h>

#include <any>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notifications/notification_center.h"
#include "platform/usfs/notification_names.h"
#include "platform/usfs/tests/memory_delegate.h"
#include "platform/usfs/user_file_system.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class AnnouncingDelegate final : public quarn::usfs::testing::MemoryDelegate {
public:
  void willMount() override { say("willMount"); }
  void willUnmount() override { say("willUnmount"); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT [OPTION...]\n", argv[0]);
    return 2;
  }
  auto delegate = std::make_shared<AnnouncingDelegate>();
  delegate->addFile("/hello.txt", "Hello, volume\n");
  delegate->addDirectory("/docs");
  delegate->addFile("/docs/a.txt", "alpha\n");

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  auto& center = notifications::NotificationCenter::defaultCenter();
  const auto finish = [&] {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  };
  center.addObserver(std::string(usfs::kKSUserFileSystemDidMount), nullptr, [](const auto&) { say("DidMount"); });
  center.addObserver(std::string(usfs::kKSUserFileSystemMountFailed), nullptr, [&](const auto& notification) {
    say("MountFailed " + std::any_cast<std::string>(notification.userInfo.at(std::string(usfs::kErrorKey))));
    finish();
  });
  center.addObserver(std::string(usfs::kKSUserFileSystemDidUnmount), nullptr, [&](const auto&) {
    say("DidUnmount");
    finish();
  });

  // The reader of standard input may still be blocked when the volume is
  // gone: it reaches the file system only under the lock, while it exists.
  std::mutex fileSystemMutex;
  auto fileSystem = std::make_unique<usfs::KSUserFileSystem>(delegate, false);
  fileSystem->mountAtPath(argv[1], std::vector<std::string>(argv + 2, argv + argc), true, true);
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(fileSystemMutex);
      if (line == "unmount" && fileSystem) fileSystem->unmount();
    }
  }).detach();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished; });
  }
  {
    std::lock_guard lock(fileSystemMutex);
    fileSystem.reset();  // lets the framework's thread end
  }
  std::fflush(stdout);
  _exit(0);
}
