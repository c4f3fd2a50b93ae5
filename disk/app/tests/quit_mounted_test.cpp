// Quitting with a real volume (Apache mod_dav through the volume delegate and
// the kernel's FUSE device) that a program keeps busy: the quit's steps run
// on the manual pacer, and what the application leaves behind is checked on
// the real mount table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "disk/app/tests/app_fixture.h"
#include "tests/support/apache_server.h"
#include "tests/support/kernel_mounts.h"

namespace quarn::disk::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::isMountPoint;
using quarn::testing::MountGuard;

// Serves the main loop until `done` or a generous limit; says nothing about
// how long it took.
bool serveUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < end)
    runloop::RunLoop::current().runFor(std::chrono::milliseconds(20));
  return done();
}

class QuitMountedTest : public AppTest {
protected:
  void SetUp() override {
    if (auto missing = quarn::testing::missingFuseFacility()) GTEST_SKIP() << *missing;
    if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
    AppTest::SetUp();
    apache = std::make_unique<quarn::testing::ApacheServer>();
    std::ofstream(apache->davRoot() / "hello.txt") << "hello";
  }
  std::unique_ptr<quarn::testing::ApacheServer> apache;
};

TEST_F(QuitMountedTest, AVolumeHeldOpenThroughTheWholeQuitLeavesTheFileTreeButServesItsHolderToTheEnd) {
  profile("Office", apache->baseURL() + "/dav/").saveConnectInfo();
  saveNames({"Office"});
  auto env = environment();
  env.volumes = defaultVolumeFactory();
  delegate = AppDelegate::create(env);
  auto& app = *delegate;
  app.applicationDidFinishLaunching();
  const fs::path volume = folder.path() / "volumes" / "Office";
  MountGuard guard(volume);
  ASSERT_TRUE(app.connectTamber("Office"));
  ASSERT_TRUE(serveUntil([&] { return isMountPoint(volume); })) << "the volume did not mount";

  int held = ::open((volume / "hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  app.applicationShouldTerminate();
  pacer->runFor(std::chrono::nanoseconds(1));  // all 200 steps: the volume stays busy
  EXPECT_EQ(presenter->terminations, 1);
  EXPECT_TRUE(isMountPoint(volume));

  app.applicationWillTerminate();
  EXPECT_TRUE(serveUntil([&] { return !isMountPoint(volume); })) << "the busy volume was left in the file tree";
  char bytes[8] = {};
  EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 5) << "the holder lost its file while tamberdisk still ran";
  EXPECT_EQ(std::string(bytes), "hello");
  EXPECT_FALSE(app.fsList().empty());

  ::close(held);
  EXPECT_TRUE(serveUntil([&] { return app.fsList().empty(); })) << "the volume did not go once its file was closed";
}

}  // namespace
}  // namespace quarn::disk::testing
