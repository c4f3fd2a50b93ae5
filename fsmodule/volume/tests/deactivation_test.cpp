// Deactivating a volume: DESTROY, the channel closed, and for a volume on a
// virtual block device the daemon asked to deactivate it; against servers
// and daemons that work, fail, die or never answer.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_volume.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fuse::fuse_opcode;
using quarn::testing::DaemonCall;

int errnoOfStatistics(Volume& volume) {
  try {
    runtime::blockingWait(volume.updateVolumeStatistics());
    return 0;
  } catch (const system::Errno& error) {
    return error.value();
  }
}

TEST_F(ServedVolume, DeactivationDestroysClosesAndHandsTheDeviceBack) {
  log::ScopedCapture capture;
  auto volume = servedDeviceVolume();
  daemon.answerDeactivation(FakeDaemon::Deactivation::hang);  // returns before the daemon answers
  runtime::blockingWait(volume->deactivate({}));

  auto destroy = peer.requests(fuse_opcode::FUSE_DESTROY);
  ASSERT_EQ(destroy.size(), 1u);
  EXPECT_EQ(destroy[0].header.nodeid, 1u);
  EXPECT_EQ(destroy[0].header.uid, 0u);
  EXPECT_EQ(destroy[0].header.len, 40u);
  EXPECT_EQ(volume->channel(), nullptr);
  peer.awaitEndedConnections(1);
  EXPECT_EQ(daemon.calls(2).back(), (DaemonCall{"device/deactivate", "loop7"}));
  EXPECT_EQ(errnoOfStatistics(*volume), ENXIO);  // every later operation
  EXPECT_FALSE(capture->contains("Failed to close channel"));
  daemon.kill();  // ends the unanswered call
  runtime::blockingWait(volume->deviceDeactivation().value());
}

TEST_F(ServedVolume, AURLVolumeNeverCallsTheDaemonAtDeactivation) {
  peer.serveStandardVolume();
  const UUID uuid = UUID::random();
  daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint());
  auto volume = makeURLVolume(uuid);
  runtime::blockingWait(volume->initialize());
  runtime::blockingWait(volume->deactivate({}));
  EXPECT_EQ(volume->channel(), nullptr);
  // A block-device volume made now calls it; by then the URL volume's
  // call would have been recorded before it.
  auto unserved = makeDeviceVolume(UUID::random());
  runtime::blockingWait(unserved->deactivate({}));
  runtime::blockingWait(unserved->deviceDeactivation().value());
  EXPECT_EQ(daemon.calls(2), (std::vector<DaemonCall>{{"server/discover", uuid.uuidString()},
                                                       {"device/deactivate", "loop7"}}));
}

TEST_F(ServedVolume, ADeadServerIsLoggedAndTheDeviceIsStillDeactivated) {
  log::ScopedCapture capture;
  auto volume = servedDeviceVolume();
  peer.kill();
  runtime::blockingWait(volume->deactivate({}));
  EXPECT_TRUE(awaitLog(*capture, "Failed to close channel: ENODEV (19): No such device"));
  EXPECT_NE(volume->channel(), nullptr);  // kept: the server might still have answered on it
  runtime::blockingWait(volume->deviceDeactivation().value());
  EXPECT_EQ(daemon.calls(2).back(), (DaemonCall{"device/deactivate", "loop7"}));
}

TEST_F(ServedVolume, AServerThatNeverAnswersDestroyHoldsDeactivationTenSecondsAtMost) {
  log::ScopedCapture capture;
  peer.on(fuse_opcode::FUSE_DESTROY, FuseAnswer::hang());
  peer.serveStandardVolume();
  const UUID uuid = UUID::random();
  daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint());
  auto volume = makeDeviceVolume(uuid, kQuarnLocalBuild, testClock());
  runtime::blockingWait(volume->initialize());
  auto deactivating = runtime::spawn(volume->deactivate({}));
  peer.awaitRequests(3);  // INIT, STATFS, DESTROY: the deadline is set
  testClock().advance(std::chrono::seconds(10));
  runtime::blockingWait(deactivating.value());
  EXPECT_TRUE(capture->contains("Failed to close channel: the task was cancelled"));
  runtime::blockingWait(volume->deviceDeactivation().value());
  EXPECT_EQ(daemon.calls(2).back(), (DaemonCall{"device/deactivate", "loop7"}));
}

TEST_F(ServedVolume, EveryDaemonFailureAtDeviceDeactivationIsOnlyLogged) {
  struct Case {
    FakeDaemon::Deactivation answer;
    std::string logged;  // after "Failed to deactivate virtual device loop7: "
  };
  const std::vector<Case> cases = {
      {FakeDaemon::Deactivation::detachingDeviceFailed, "detachingDeviceFailed"},
      {FakeDaemon::Deactivation::removingDiskImageFailed, "removingDiskImageFailed"},
      {FakeDaemon::Deactivation::hang, "the task was cancelled"},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log::ScopedCapture capture;
    daemon.answerDeactivation(c.answer);
    auto volume = makeDeviceVolume(UUID::random(), kQuarnLocalBuild, testClock());
    runtime::blockingWait(volume->deactivate({}));
    daemon.calls(++calls);
    // Only an unanswered call may reach its deadline: an answer on its way
    // must not be overtaken by the clock.
    if (c.answer == FakeDaemon::Deactivation::hang) testClock().advance(std::chrono::seconds(10));
    runtime::blockingWait(volume->deviceDeactivation().value());
    const std::string line = "Failed to deactivate virtual device loop7: " + c.logged;
    ASSERT_TRUE(capture->contains(line));
    for (const auto& record : capture->records()) {
      if (record.message == line) {
        EXPECT_EQ(record.category, "app");
      }
    }
  }
}

TEST_F(ServedVolume, ADaemonThatIsNotTheSignedDaemonIsNeverAskedAnything) {
  log::ScopedCapture capture;
  daemon.kill();
  FakeDaemon impostor(false);
  const UUID uuid = UUID::random();
  impostor.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint());
  peer.serveStandardVolume();
  auto volume = makeDeviceVolume(uuid);
  try {
    runtime::blockingWait(volume->initialize());
    ADD_FAILURE() << "an unsigned daemon was trusted";
  } catch (const system::Errno& error) {
    EXPECT_EQ(error.value(), EIO);
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(impostor.calls().empty());
}

}  // namespace
}  // namespace quarn::fsmodule
