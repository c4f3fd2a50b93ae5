#pragma once
// A volume delegate on a scripted connection, mounted through the
// framework's in-process driver: tests make the kernel's requests through
// the driver and read the requests the server received. The clock is
// manual; the user's messages go to scripted prompts on this thread's run
// loop.

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/volume/tamber_disk.h"
#include "disk/volume/tests/scripted_connection.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "platform/time/clock.h"
#include "platform/usfs/in_process_driver.h"
#include "platform/usfs/user_file_system.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk::testing {

class RecordingOwner : public VolumeOwner {
public:
  void umount(const std::string& name) override {
    std::lock_guard lock(mutex_);
    umounts_.push_back(name);
  }
  void didumount(const std::string& name) override {
    std::lock_guard lock(mutex_);
    didumounts_.push_back(name);
  }
  std::size_t umounts() const {
    std::lock_guard lock(mutex_);
    return umounts_.size();
  }
  std::size_t didumounts() const {
    std::lock_guard lock(mutex_);
    return didumounts_.size();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> umounts_;
  std::vector<std::string> didumounts_;
};

class DelegateFixture : public ::testing::Test {
protected:
  DelegateFixture() {
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(prompts_);
  }
  ~DelegateFixture() override {
    unmount();
    fileSystem_.reset();
    disk_.reset();
    // Every message posted reaches the prompts and is closed, so none holds
    // one of the few places for outstanding messages into the next test.
    settleMessages();
    prompts_->dismissModelessMessages();
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }

  void mount() {
    disk_ = TamberDisk::create(connection_, owner_, "/mnt/data", "Data",
                               TamberDisk::Environment{&clock_, home_.path()});
    fileSystem_ = std::make_unique<usfs::KSUserFileSystem>(disk_, false, driver_);
    disk_->observe(fileSystem_.get());
    fileSystem_->mountAtPath("/mnt/data", {"noreadahead", "fsname=Tamber Disk"}, true, true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!disk_->isMounted() && std::chrono::steady_clock::now() < deadline) {
      runloop::RunLoop::current().runFor(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(disk_->isMounted());
    connection_->clearRequests();
  }
  void SetUp() override { mount(); }

  void unmount() {
    if (fileSystem_ && driver_->isMounted()) fileSystem_->unmount();
  }

  usfs::VolumeOperations& volume() { return *driver_->volume(); }

  // Runs the main loop until every message posted to it has been shown.
  void settleMessages() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      runloop::RunLoop::current().runFor(std::chrono::milliseconds(1));
    } while (prompts::outstandingModelessMessages() > prompts_->shownModelessMessages() &&
             std::chrono::steady_clock::now() < deadline);
  }

  // The modeless messages shown so far, by key.
  std::vector<std::string> messages() {
    settleMessages();
    std::vector<std::string> keys;
    for (const auto& request : prompts_->requests()) {
      if (auto message = std::get_if<prompts::ModelessMessageRequest>(&request)) keys.push_back(message->messageKey);
    }
    return keys;
  }

  // Opens, writes and releases, as a program writing a whole file would.
  usfs::OperationResult<void> writeWhole(const std::string& path, const std::string& bytes, int flags = O_WRONLY) {
    auto file = volume().openFile(path, flags);
    if (!file) return tl::unexpected(file.error());
    auto written = volume().write(path, *file, std::span<const char>(bytes.data(), bytes.size()), 0);
    volume().release(path, *file);
    if (!written) return tl::unexpected(written.error());
    return {};
  }
  std::string readWhole(const std::string& path) {
    auto file = volume().openFile(path, O_RDONLY);
    if (!file) return "<" + std::to_string(file.error()) + ">";
    std::string out(1 << 20, '\0');
    auto got = volume().read(path, *file, std::span<char>(out.data(), out.size()), 0);
    volume().release(path, *file);
    if (!got) return "<" + std::to_string(got.error()) + ">";
    out.resize(*got);
    return out;
  }

  quarn::testing::TemporaryDirectory home_{"delegate-home"};
  time::ManualClock clock_;
  std::shared_ptr<ScriptedConnection> connection_ = std::make_shared<ScriptedConnection>();
  std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
  std::shared_ptr<prompts::ScriptedPrompts> prompts_ = std::make_shared<prompts::ScriptedPrompts>();
  std::shared_ptr<usfs::InProcessDriver> driver_ = std::make_shared<usfs::InProcessDriver>();
  std::shared_ptr<TamberDisk> disk_;
  std::unique_ptr<usfs::KSUserFileSystem> fileSystem_;
};

// -1 for a success, else the operation's error number.
template <class T>
int outcome(const usfs::OperationResult<T>& result) {
  return result ? -1 : result.error();
}

}  // namespace quarn::disk::testing
