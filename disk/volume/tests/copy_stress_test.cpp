// Several programs copy trees of small files and a few large files into a
// folder of Apache mod_dav mounted through the kernel, all at once: the
// volume stays up and the server ends up with every byte of every file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "disk/volume/tests/apache_volume.h"
#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"
#include "platform/usfs/tests/kernel_fixture.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/file_contents.h"

namespace quarn::disk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPrograms = 4;
constexpr int kFoldersPerProgram = 5;
constexpr int kFilesPerFolder = 70;  // 4 x 5 x 70 = 1,400 small files
constexpr std::size_t kLargeSize = 8 * 1024 * 1024;

void writeRandom(const fs::path& path, std::size_t size, std::mt19937_64& random) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sizes from empty and one byte up to a few blocks of the kernel's writes.
std::size_t smallSize(std::mt19937_64& random, int index) {
  if (index % 40 == 0) return 0;
  if (index % 40 == 1) return 1;
  return static_cast<std::size_t>(random() % (index % 7 == 0 ? 300000 : 20000));
}

// Every regular file below `source` by its path relative to it.
std::vector<fs::path> filesBelow(const fs::path& source) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(source))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), source));
  return files;
}

// The files of `expected` that the server does not hold exactly (yet).
std::vector<fs::path> differing(const fs::path& source, const fs::path& server, const std::vector<fs::path>& files) {
  std::vector<fs::path> wrong;
  for (const auto& file : files) {
    std::error_code missing;
    if (fs::file_size(server / file, missing) != fs::file_size(source / file) || missing ||
        quarn::testing::fileContents(server / file) != quarn::testing::fileContents(source / file))
      wrong.push_back(file);
  }
  return wrong;
}

// A thread that runs the main run loop while it lives.
class MainLoopThread {
public:
  MainLoopThread() {
    std::promise<std::shared_ptr<runloop::RunLoop>> started;
    auto loop = started.get_future();
    thread_ = std::thread([&started] {
      runloop::RunLoop::current().makeCurrentMain();
      started.set_value(runloop::RunLoop::currentShared());
      runloop::RunLoop::current().run();
    });
    loop_ = loop.get();
  }
  ~MainLoopThread() {
    loop_->stop();
    thread_.join();
    runloop::RunLoop::clearMainForTesting();
  }

private:
  std::thread thread_;
  std::shared_ptr<runloop::RunLoop> loop_;
};

// An upload's progress as the application's panel follows it: the running
// request's sent bytes, polled from the main loop (far more often than the
// panel), and the panel opened and closed on the main thread.
class PolledProgress : public UploadProgress {
public:
  ~PolledProgress() override { finishProgress(); }
  void openWindowWithPath(const std::string&) override { runloop::runOnMainSync([] {}); }
  void setCmd(SentBytes sentBytes) override { sent_ = std::move(sentBytes); }
  void setTimer() override {
    timer_ = runloop::RunLoop::main()->addTimer(1ms, 1ms, [this] {
      if (sent_) sent_();
    });
  }
  void nextStatus(std::uint64_t) override {}
  void stopTimar() override {
    if (timer_) runloop::RunLoop::main()->cancelTimer(*timer_);
    timer_.reset();
  }
  void finishProgress() override {
    if (finished_) return;
    finished_ = true;
    stopTimar();
    runloop::runOnMainSync([] {});
  }

private:
  SentBytes sent_;
  std::optional<runloop::RunLoop::TimerId> timer_;
  bool finished_ = false;
};

TEST(CopyStress, ProgramsCopyingThousandsOfFilesAtOnceLoseNoByte) {
  if (const auto missing = usfs::testing::missingFuseFacility()) GTEST_SKIP() << *missing;
  if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
  quarn::testing::TemporaryDirectory sources{"copy-stress"};
  std::mt19937_64 random(42);
  for (int program = 0; program < kPrograms; ++program) {
    for (int folder = 0; folder < kFoldersPerProgram; ++folder) {
      auto at = sources.path() / ("tree" + std::to_string(program)) / ("folder" + std::to_string(folder));
      fs::create_directories(at);
      for (int file = 0; file < kFilesPerFolder; ++file)
        writeRandom(at / ("file" + std::to_string(file) + ".bin"), smallSize(random, file), random);
    }
  }
  fs::create_directories(sources.path() / "large");
  writeRandom(sources.path() / "large" / "first.bin", kLargeSize, random);
  writeRandom(sources.path() / "large" / "second.bin", kLargeSize + 12345, random);

  // As in the application, a main loop serves the connections' delayed
  // closes while the framework's threads make the requests.
  MainLoopThread mainLoop;
  ApacheVolume volume;
  volume.setUploadProgress([](std::uint64_t) { return std::make_unique<PolledProgress>(); });
  if (const auto failure = volume.mount()) FAIL() << *failure;

  std::vector<usfs::testing::ToolOutcome> outcomes(kPrograms + 1);
  std::vector<std::thread> programs;
  for (int program = 0; program < kPrograms; ++program) {
    programs.emplace_back([&, program] {
      auto tree = "tree" + std::to_string(program);
      outcomes[program] = usfs::testing::runTool({"/bin/cp", "-r", (sources.path() / tree).string(), volume.path(tree)}, 600s);
    });
  }
  programs.emplace_back([&] {
    outcomes[kPrograms] = usfs::testing::runTool({"/bin/cp", "-r", (sources.path() / "large").string(), volume.path("large")}, 600s);
  });
  for (auto& program : programs) program.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.status, 0) << outcome.error;

  auto files = filesBelow(sources.path());
  ASSERT_GT(files.size(), 1400u);
  // A file reaches the server when it is released, which the kernel does
  // after the program's close returned.
  auto wrong = differing(sources.path(), volume.serverPath(""), files);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!wrong.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    wrong = differing(sources.path(), volume.serverPath(""), wrong);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files differ on the server, the first " << wrong.front();
  // The volume still answers.
  EXPECT_EQ(quarn::testing::fileContents(volume.path("tree0/folder0/file2.bin")),
            quarn::testing::fileContents(sources.path() / "tree0" / "folder0" / "file2.bin"));
}

}  // namespace
}  // namespace quarn::disk::testing
