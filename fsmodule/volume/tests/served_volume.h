#pragma once
// A volume served by real peers: a scripted FUSE server process and the
// stand-in daemon process, the daemon advertising the server's endpoint
// under the volume's UUID. After every test the server's lookup ledger must
// equal the item stores' counts (the root aside: the host's root lookups are
// the module's own and never reach the server) and hold no anomaly.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/volume_test_support.h"
#include "fsmodule/volume/volume.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/time/clock.h"
#include "tests/fake_daemon/fake_daemon_client.h"
#include "tests/fuse_peer/fuse_peer.h"

namespace quarn::fsmodule::testing {

using quarn::testing::FakeDaemon;
using quarn::testing::FuseAnswer;
using quarn::testing::FusePeer;
using quarn::testing::Malformation;

// The manual clocks of the tests run so far, the running test's last; they
// outlive every task a test leaves behind.
inline std::vector<std::unique_ptr<time::ManualClock>>& testClocks() {
  static auto* clocks = new std::vector<std::unique_ptr<time::ManualClock>>();
  return *clocks;
}
// Each served-volume test starts on a clock of its own: one may move its
// clock centuries on, past where the deadlines of the tests after it in the
// same process would fit.
inline void startTestClock() {
  testClocks().push_back(std::make_unique<time::ManualClock>(time::Instant(1'000'000'000)));
}
inline time::ManualClock& testClock() {
  if (testClocks().empty()) startTestClock();
  return *testClocks().back();
}

// Waits (ten seconds at most) until `capture` holds `message`.
inline bool awaitLog(const log::CaptureSink& capture, std::string_view message) {
  for (int i = 0; i < 10'000; ++i) {
    if (capture.contains(message)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The errno that `body` fails with, or 0.
template <class Body>
int errnoOf(Body body) {
  try {
    body();
    return 0;
  } catch (const system::Errno& error) {
    return error.value();
  }
}

class ServedVolume : public ::testing::Test {
protected:
  ServedVolume() { startTestClock(); }
  void TearDown() override { expectLedgerMatchesStores(); }

  // A volume on a device file holding `uuid`, made for `build`.
  std::shared_ptr<Volume> makeDeviceVolume(const UUID& uuid, const BuildIdentity& build = kQuarnLocalBuild,
                                           const time::Clock& clock = time::continuousClock()) {
    auto volume = Volume::make(deviceHolding(folder, deviceBytes(uuid), 512, "loop7"), build, clock);
    volumes.push_back(volume);
    return volume;
  }
  std::shared_ptr<Volume> makeURLVolume(const UUID& uuid, const time::Clock& clock = time::continuousClock()) {
    auto volume = Volume::make(urlFor(uuid.uuidString()), kQuarnBuild, clock);
    volumes.push_back(volume);
    return volume;
  }
  // Advertised and initialised against the standard script.
  std::shared_ptr<Volume> servedDeviceVolume(std::uint32_t initFlags = 0) {
    peer.serveStandardVolume(initFlags);
    const UUID uuid = UUID::random();
    daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint(), 1);
    auto volume = makeDeviceVolume(uuid);
    runtime::blockingWait(volume->initialize());
    return volume;
  }

  void expectLedgerMatchesStores() {
    if (!peer.running()) return;  // a test that killed its server has no ledger to read
    // The peer may still be reading the last one-way messages.
    const auto expected = storeCounts();
    auto ledgerNow = [&] {
      auto ledger = peer.ledger();
      ledger.nodes.erase(1);
      return ledger;
    };
    auto ledger = ledgerNow();
    for (int i = 0; i < 3 && ledger.nodes != expected; ++i) {
      try {
        peer.awaitRequests(peer.requests().size() + 1);
      } catch (const std::runtime_error&) {
        break;  // nothing more arrived: the difference stands
      }
      ledger = ledgerNow();
    }
    EXPECT_EQ(ledger.nodes, expected) << "the server's lookup ledger differs from the item stores";
    EXPECT_TRUE(ledger.anomalies.empty()) << ledger.anomalies.front();
  }

  std::map<std::uint64_t, std::int64_t> storeCounts() {
    std::map<std::uint64_t, std::int64_t> counts;
    for (const auto& volume : volumes) {
      for (const auto& [node, lookups] : volume->itemStore.lookupCounts()) {
        if (node.identifier != 1) counts[node.identifier] += lookups;
      }
    }
    return counts;
  }

  quarn::testing::TemporaryDirectory folder{"served-volume"};
  FakeDaemon daemon;
  FusePeer peer;
  std::vector<std::shared_ptr<Volume>> volumes;
};

}  // namespace quarn::fsmodule::testing
