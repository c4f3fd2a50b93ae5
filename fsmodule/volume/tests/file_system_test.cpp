// The module's entry: probe and load for both builds on the system versions
// either side of each gate, the container status, unload, and the reply
// handlers of the host's calls.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "fsmodule/volume/file_system.h"
#include "fsmodule/volume/tests/volume_test_support.h"
#include "platform/fskit/errors.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;

// An adapter stand-in: it records which generation the load asked for.
class RecordedAdapter final : public fskit::FSVolume {
public:
  explicit RecordedAdapter(AdapterGeneration generation)
      : FSVolume(fskit::FSVolumeIdentifier{}, fskit::FSFileName::withString("test")), generation(generation) {}
  const AdapterGeneration generation;
};

// The factory hands the generation to the adapter it makes, where the test reads it back; with
// failWith set it makes none. As co_return makes the lambda a coroutine, the error comes out when
// the result is awaited, not when the factory is called. The captured value lives in the factory,
// which must outlive the call.
FileSystem::AdapterFactory recordingFactory(std::optional<int> failWith = std::nullopt) {
  return [failWith](AdapterGeneration generation,
                    std::shared_ptr<fskit::FSResource>) -> runtime::Async<std::shared_ptr<fskit::FSVolume>> {
    if (failWith) throw fskit::fs_errorForPOSIXError(*failWith);
    co_return std::make_shared<RecordedAdapter>(generation);
  };
}

TEST(FileSystem, ProbeAndLoadForBothBuildsAcrossSystemVersions) {
  quarn::testing::TemporaryDirectory folder("file-system");
  auto device = deviceHolding(folder, "any bytes at all, the probe reads none");
  auto url = urlFor("not-even-a-uuid");
  // usable is what the probe must say and generation what load must ask for. The two are
  // independent: a refused resource is still loaded below.
  struct Case {
    const char* version;
    const BuildIdentity* build;
    std::shared_ptr<fskit::FSResource> resource;
    bool usable;
    AdapterGeneration generation;
  };
  const auto sequoia = AdapterGeneration::sequoia;
  const auto goldenGate = AdapterGeneration::goldenGate;
  // Two gates show in the table. The local build refuses URLs at 15.4 and takes them at 26.0 and
  // 27.0, while kQuarnBuild takes them at 15.4 already. The generation changes between 26.0 and
  // 27.0 for both builds. A PathResource is refused on either side.
  const std::vector<Case> cases = {
      {"15.4", &kQuarnLocalBuild, device, true, sequoia},
      {"15.4", &kQuarnLocalBuild, url, false, sequoia},
      {"15.4", &kQuarnBuild, device, true, sequoia},
      {"15.4", &kQuarnBuild, url, true, sequoia},
      {"26.0", &kQuarnLocalBuild, device, true, sequoia},
      {"26.0", &kQuarnLocalBuild, url, true, sequoia},
      {"26.0", &kQuarnBuild, url, true, sequoia},
      {"27.0", &kQuarnLocalBuild, device, true, goldenGate},
      {"27.0", &kQuarnLocalBuild, url, true, goldenGate},
      {"27.0", &kQuarnBuild, device, true, goldenGate},
      {"27.0", &kQuarnBuild, url, true, goldenGate},
      {"27.0", &kQuarnBuild, std::make_shared<PathResource>(), false, goldenGate},
      {"15.4", &kQuarnLocalBuild, std::make_shared<PathResource>(), false, sequoia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::string(c.build->bundleIdentifier));
    // The version holds for this scope, so the probe, the generation and the load must all run
    // inside the iteration.
    SystemVersionScope version(c.version);
    FileSystem fileSystem(*c.build, recordingFactory(), "3");
    if (c.usable) {
      auto probed = runtime::blockingWait(fileSystem.probe(c.resource));
      EXPECT_EQ(probed.result, fskit::FSProbeResult::Result::usable);
      EXPECT_EQ(probed.name, "Quarn Volume");
      EXPECT_EQ(probed.containerID, FileSystem::kContainerIdentifier);
    } else {
      try {
        runtime::blockingWait(fileSystem.probe(c.resource));
        ADD_FAILURE() << "probed as usable";
      } catch (const fskit::FSError& error) {
        EXPECT_TRUE(error.is(fskit::FSErrorCode::resourceUnrecognized));
        EXPECT_TRUE(error.userInfo().empty());
      }
    }
    EXPECT_EQ(FileSystem::adapterGeneration(), c.generation);
    // load does not repeat the probe's refusal: the factory is called even for the resources
    // refused above.
    auto adapter = runtime::blockingWait(fileSystem.load(c.resource, {}));
    EXPECT_EQ(std::dynamic_pointer_cast<RecordedAdapter>(adapter)->generation, c.generation);
  }
  // The container identifier is one constant for all probes, so its text is checked once, after
  // the loop.
  EXPECT_EQ(fskit::uuidString(FileSystem::kContainerIdentifier.uuid), "00000000-0000-0000-0051-7561726E4653");
}

TEST(FileSystem, OnlyASuccessfulLoadMakesTheContainerReady) {
  quarn::testing::TemporaryDirectory folder("file-system");
  auto device = deviceHolding(folder, "x");
  FileSystem failing(kQuarnLocalBuild, recordingFactory(EIO), std::nullopt);
  // The factory's error passes through load to the caller, and the status must not turn ready
  // before the factory has succeeded.
  EXPECT_THROW(runtime::blockingWait(failing.load(device, {})), fskit::FSError);
  EXPECT_EQ(failing.containerStatus(), fskit::FSContainerStatus::notReady);

  FileSystem working(kQuarnLocalBuild, recordingFactory(), std::nullopt);
  runtime::blockingWait(working.load(device, {}));
  EXPECT_EQ(working.containerStatus(), fskit::FSContainerStatus::ready);
  runtime::blockingWait(working.unload(std::make_shared<PathResource>(), {}));  // never loaded: still fine
}

// Collects one reply of a host call.
struct Replies {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  // Holds the error of the latest reply only; a reply without an error sets it back to null.
  std::exception_ptr failure;

  void add(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    ++count;
    failure = error;
    arrived.notify_all();
  }
  // Waits ten seconds at most for the running total to reach wanted. The total is not reset, so
  // the test asks for 1, 2, 3 and 4 in turn. A failed ASSERT leaves only this function, and the
  // test goes on after it.
  void awaitCount(int wanted) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= wanted; }));
  }
};

TEST(FileSystem, HostCallsReplyOnceThroughTheirHandlers) {
  log::ScopedCapture capture;
  quarn::testing::TemporaryDirectory folder("file-system");
  auto device = deviceHolding(folder, "x");
  FileSystem fileSystem(kQuarnLocalBuild, recordingFactory(), std::nullopt);
  EXPECT_TRUE(capture->contains("Create FileSystem (version=unknown)"));
  FileSystem versioned(kQuarnLocalBuild, recordingFactory(), "27");
  EXPECT_TRUE(capture->contains("Create FileSystem (version=27)"));
  FileSystemExtension extension(fileSystem);
  auto& host = extension.fileSystem();

  // The handlers keep references to locals of the test, so each host call is followed by a wait
  // for its reply before the next one starts.
  Replies replies;
  std::optional<fskit::FSProbeResult> probed;
  host.probeResource(device, [&](std::optional<fskit::FSProbeResult> result, std::exception_ptr error) {
    // Stored before add: the lock taken there and in awaitCount makes the value visible to the
    // test's thread.
    probed = result;
    replies.add(error);
  });
  replies.awaitCount(1);
  EXPECT_FALSE(replies.failure);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->name, "Quarn Volume");

  host.probeResource(std::make_shared<PathResource>(),
                     [&](std::optional<fskit::FSProbeResult> result, std::exception_ptr error) {
                       EXPECT_FALSE(result);
                       replies.add(error);
                     });
  replies.awaitCount(2);
  EXPECT_TRUE(replies.failure);

  std::shared_ptr<fskit::FSVolume> loaded;
  host.loadResource(device, {}, [&](std::shared_ptr<fskit::FSVolume> volume, std::exception_ptr error) {
    loaded = volume;
    replies.add(error);
  });
  replies.awaitCount(3);
  EXPECT_TRUE(loaded);
  host.unloadResource(device, {}, [&](std::exception_ptr error) { replies.add(error); });
  replies.awaitCount(4);
  // By now failure is that of the unload. An error from the load would have been overwritten,
  // which is why the load is checked by its volume above.
  EXPECT_FALSE(replies.failure);
  host.didFinishLoading();
  EXPECT_TRUE(capture->contains("File system did finish loading"));
}

}  // namespace
}  // namespace quarn::fsmodule
