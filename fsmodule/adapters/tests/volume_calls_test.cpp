// Making the volume objects, their properties and the volume-level calls,
// for both generations, against the scripted FUSE server.

#include "fsmodule/adapters/tests/adapter_fixture.h"

namespace quarn::fsmodule::adapters::testing {
namespace {

using fskit::FSItemRef;

// Gives the error that making a volume ends in, or nothing if it was made, so an unexpected
// success shows up as a failed comparison and not as an uncaught exception. The adapter type is a
// template parameter because both generations are made through the same static call.
template <class Adapter>
std::optional<HostError> makingFails(const std::shared_ptr<fskit::FSResource>& resource) {
  try {
    // Making is asynchronous. Waiting here makes its failure surface as an exception inside this
    // try block; a volume that was made is dropped at once.
    runtime::blockingWait(Adapter::make(resource, kQuarnBuild, testClock()));
  } catch (...) {
    // Converted to the host's form, so that the tests can compare it with posix(...) directly.
    return hostErrorOf(std::current_exception());
  }
  return std::nullopt;
}

// Separates two stages. An empty or malformed identifier is refused with EINVAL, while a
// well-formed one whose discovery fails gives EIO. The failing discovery has to be advertised
// before the first attempt uses it.
TEST_F(AdapterTest, MakingFailsWithEINVALWithoutAVolumeIdentifierAndEIOWithoutAServer) {
  const UUID unserved = UUID::random();
  daemon.advertise(unserved, FakeDaemon::Discovery::fail);
  for (bool newer : {true, false}) {
    // Picks the adapter at run time, so the same three cases run for both generations; the
    // streamed value tells which one failed.
    auto make = [&](std::shared_ptr<fskit::FSResource> resource) {
      return newer ? makingFails<GoldenGateVolume>(resource) : makingFails<SequoiaVolume>(resource);
    };
    EXPECT_EQ(make(urlFor("")), posix(EINVAL)) << newer;
    EXPECT_EQ(make(urlFor("not-a-uuid")), posix(EINVAL)) << newer;
    EXPECT_EQ(make(urlFor(unserved.uuidString())), posix(EIO)) << newer;
  }
}

// The two volumes are served differently: the older is granted volume renaming at INIT and the
// newer is not. That is why the newer one reports renaming as inhibited and the older one does
// not, while the shared limits are equal.
TEST_F(AdapterTest, BothGenerationsReportTheCoresProperties) {
  auto newer = served<GoldenGateVolume>();
  auto older = served<SequoiaVolume>(1u << 30);  // grants volume renaming
  // All 64 bits are set, so the policy has to include each deactivation option, not just the ones
  // with names.
  const auto all = fskit::FSItemDeactivationOptions(~std::uint64_t{0});
  // The first group is read through the host's base interface and not the concrete class, so it
  // checks what the host itself would see.
  for (fskit::FSVolumeHandler* v : {static_cast<fskit::FSVolumeHandler*>(newer.get())}) {
    EXPECT_EQ(v->maximumLinkCount(), 256);
    EXPECT_EQ(v->maximumNameLength(), 256);
    EXPECT_FALSE(v->restrictsOwnershipChanges());
    EXPECT_FALSE(v->truncatesLongNames());
    EXPECT_EQ(v->maximumFileSizeInBits(), 65);
    EXPECT_FALSE(v->enableOpenUnlinkEmulation());
    EXPECT_TRUE(v->requestedMountOptions().isEmpty());
    // Addresses are compared: the adapter has to return the core's own object, not an equal copy.
    EXPECT_EQ(&v->supportedVolumeCapabilities(), &newer->volume->supportedVolumeCapabilities);
  }
  EXPECT_EQ(newer->itemDeactivationPolicy(), all);
  EXPECT_FALSE(newer->isAccessCheckInhibited());
  EXPECT_TRUE(newer->isPreallocateInhibited());
  EXPECT_TRUE(newer->isSeekRegionInhibited());
  EXPECT_FALSE(newer->isDataCacheInhibited());
  EXPECT_TRUE(newer->isVolumeRenameInhibited());
  EXPECT_EQ(newer->maximumXattrSizeInBits(), 25);
  EXPECT_FALSE(newer->xattrOperationsInhibited());

  EXPECT_EQ(older->maximumLinkCount(), 256);
  EXPECT_EQ(older->maximumNameLength(), 256);
  EXPECT_FALSE(older->restrictsOwnershipChanges());
  EXPECT_FALSE(older->truncatesLongNames());
  EXPECT_EQ(older->maximumFileSizeInBits(), 65);
  EXPECT_EQ(older->itemDeactivationPolicy(), all);
  EXPECT_FALSE(older->isVolumeRenameInhibited());  // granted at INIT
  EXPECT_EQ(older->maximumXattrSizeInBits(), 25);
  EXPECT_EQ(&older->supportedVolumeCapabilities(), &older->volume->supportedVolumeCapabilities);
}

// Each setter of the older generation, and what its getter reads.
struct Setter {
  // Printed when a comparison fails, to tell which setter was at work.
  const char* name;
  // Applies the change to the volume passed in; the value it sets has to agree with the entry at
  // the same index in the list of changed values.
  std::function<void(SequoiaVolume&)> set;
};

// The changes pile up on one volume, and after each setter all seven getters are read. A setter
// that touched another's value, or undid an earlier one, would therefore fail at its own step.
TEST_F(AdapterTest, EachSetterOfTheOlderGenerationChangesOnlyItsOwnGetter) {
  auto volume = served<SequoiaVolume>();
  // The order of the getters here is shared by the initial values, the setters and the changed
  // values. A new property has to be added at the same place in all four.
  auto readAll = [](const SequoiaVolume& v) {
    return std::vector<std::uint64_t>{v.enableOpenUnlinkEmulation(), v.requestedMountOptions().rawValue,
                                      v.isAccessCheckInhibited(),    v.isOpenCloseInhibited(),
                                      v.isPreallocateInhibited(),    v.isVolumeRenameInhibited(),
                                      v.xattrOperationsInhibited()};
  };
  const std::vector<std::uint64_t> initial{0, 0, 0, 0, 1, 1, 0};
  ASSERT_EQ(readAll(*volume), initial);
  const Setter setters[] = {
      {"setEnableOpenUnlinkEmulation", [](SequoiaVolume& v) { v.setEnableOpenUnlinkEmulation(true); }},
      {"setRequestedMountOptions", [](SequoiaVolume& v) { v.setRequestedMountOptions(fskit::FSMountOptions(5)); }},
      {"setAccessCheckInhibited", [](SequoiaVolume& v) { v.setAccessCheckInhibited(true); }},
      {"setOpenCloseInhibited", [](SequoiaVolume& v) { v.setOpenCloseInhibited(true); }},
      {"setPreallocateInhibited", [](SequoiaVolume& v) { v.setPreallocateInhibited(false); }},
      {"setVolumeRenameInhibited", [](SequoiaVolume& v) { v.setVolumeRenameInhibited(false); }},
      {"setXattrOperationsInhibited", [](SequoiaVolume& v) { v.setXattrOperationsInhibited(true); }},
  };
  // Each value differs from the initial one at its index, or the step would prove nothing. The two
  // that start at 1 go to 0, and the mount options go from 0 to 5.
  const std::vector<std::uint64_t> changed{1, 5, 1, 1, 0, 0, 1};
  auto expected = initial;
  // After the first step the expected list is 1, 0, 0, 0, 1, 1, 0, and after the second 1, 5, 0,
  // 0, 1, 1, 0.
  for (std::size_t i = 0; i < std::size(setters); ++i) {
    setters[i].set(*volume);
    expected[i] = changed[i];
    EXPECT_EQ(readAll(*volume), expected) << setters[i].name;
  }
  EXPECT_TRUE(volume->volume->isOpenCloseInhibited);  // the core's own field
}

// A read gives the stored figures and leaves the refresh to run behind it. The script proves this
// by never answering the first two refreshes: a read that waited for its own would not return.
TEST_F(AdapterTest, StatisticsReadsAnswerFromTheCacheAndEachStartsOneRefresh) {
  auto volume = served<GoldenGateVolume>();
  const auto sent = peer.requests(fuse_opcode::FUSE_STATFS).size();  // initialisation's
  fuse::fuse_statfs_out newer = FusePeer::statfs();
  newer.st.blocks = 4242;
  // Drops the earlier script first; an older STATFS answer still in place could be used before the
  // hanging ones. The new answers go in order, so the third request is the first to see 4242
  // blocks.
  peer.clearScript();
  peer.on(fuse_opcode::FUSE_STATFS, FuseAnswer::hang(), 2);  // the first two refreshes never end
  peer.on(fuse_opcode::FUSE_STATFS, FuseAnswer::record(newer));
  EXPECT_EQ(volume->volumeStatistics()->totalBlocks, 1000u);
  EXPECT_EQ(volume->volumeStatistics()->totalBlocks, 1000u);
  peer.awaitRequests(peer.requests().size());
  // The refreshes start in the background, so the loop polls for them, 2000 times 5 ms or about
  // ten seconds at most. The equality after it also fails if more than two were seen.
  for (int i = 0; i < 2000 && peer.requests(fuse_opcode::FUSE_STATFS).size() < sent + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_STATFS).size(), sent + 2);
  // A refresh that is answered changes what the next read sees.
  runtime::blockingWait(volume->volume->updateVolumeStatistics());
  // The update was waited for, so its answer, the third in the script, is stored before this read.
  // The read starts one more refresh of its own.
  EXPECT_EQ(volume->volumeStatistics()->totalBlocks, 4242u);
  peer.disconnect();  // ends the hung refreshes
}

// The root is set up when the volume is made, so activating replies with the same object each time
// and needs no request. The mark is taken after both volumes are served, to leave their own set-up
// out of the count.
TEST_F(AdapterTest, ActivationRepliesWithTheRootEachTimeAndSendsNothing) {
  auto newer = served<GoldenGateVolume>();
  auto older = served<SequoiaVolume>();
  const auto sent = peer.requests().size();
  auto first = call<std::shared_ptr<fskit::FSActivateResult>>(
      [&](auto reply) { newer->activateVolume({}, std::move(reply)); });
  auto second = call<std::shared_ptr<fskit::FSActivateResult>>(
      [&](auto reply) { newer->activateVolume({}, std::move(reply)); });
  ASSERT_FALSE(first.error);
  ASSERT_TRUE(first.value() && second.value());
  EXPECT_EQ(first.value()->rootItem, second.value()->rootItem);
  EXPECT_EQ(std::dynamic_pointer_cast<Item>(first.value()->rootItem)->nodeID, kRootNodeIdentifier);

  auto plain = call<FSItemRef>([&](auto reply) { older->activate({}, std::move(reply)); });
  ASSERT_FALSE(plain.error);
  auto again = call<FSItemRef>([&](auto reply) { older->activate({}, std::move(reply)); });
  EXPECT_EQ(plain.value(), again.value());
  EXPECT_NE(plain.value(), first.value()->rootItem);  // another volume, another root
  EXPECT_EQ(peer.requests().size(), sent);

  // Makes the host's result object fail to initialise, so there is a root but nothing to carry it
  // in. The switch is static and is turned back before the checks, so it cannot affect later
  // tests.
  fskit::FSActivateResult::setInitializerFailsForTesting(true);
  auto none = call<std::shared_ptr<fskit::FSActivateResult>>(
      [&](auto reply) { newer->activateVolume({}, std::move(reply)); });
  fskit::FSActivateResult::setInitializerFailsForTesting(false);
  EXPECT_EQ(none.failure(), posix(EIO));
  EXPECT_EQ(none.value(), nullptr);
}

// The server is killed after both volumes are made, since making them needs it. Mounting and
// unmounting are tried both before and after deactivation, and have to succeed each time.
TEST_F(AdapterTest, MountUnmountAndDeactivateNeverFailEvenWithTheServerGone) {
  log::ScopedCapture capture;
  auto newer = served<GoldenGateVolume>();
  auto older = served<SequoiaVolume>();
  peer.kill();  // a server gone: deactivation logs and succeeds all the same
  // The unmount replies carry no error, so for them the check is simply that the reply comes.
  auto check = [&] {
    EXPECT_FALSE(call<>([&](auto reply) { newer->mount({}, std::move(reply)); }).error);
    EXPECT_FALSE(call<>([&](auto reply) { older->mount({}, std::move(reply)); }).error);
    callCompletion([&](auto reply) { newer->unmount(std::move(reply)); });
    callCompletion([&](auto reply) { older->unmount(std::move(reply)); });
  };
  check();
  EXPECT_FALSE(call<>([&](auto reply) { newer->deactivateVolume({}, std::move(reply)); }).error);
  EXPECT_FALSE(call<>([&](auto reply) { older->deactivate({}, std::move(reply)); }).error);
  // Waited for, not looked up once, as the message may be written after the deactivation has
  // replied.
  EXPECT_TRUE(awaitLogStarting(*capture, "Failed to close channel: "));
  check();
  // The last statistics stay readable; their refresh fails and logs.
  EXPECT_EQ(newer->volumeStatistics()->totalBlocks, 1000u);
  EXPECT_TRUE(awaitLogStarting(*capture, "Failed to refresh volume statistics: "));
}

// The newer request has to carry the caller's uid and gid, but a pid of 0, and the older one zeros
// throughout. The requests are told apart by order, so the newer call has to be made first.
TEST_F(AdapterTest, RenamingTheVolumeRepliesWithTheNameAndCarriesTheCallerOnlyOnTheNewerGeneration) {
  auto newer = served<GoldenGateVolume>();
  auto older = served<SequoiaVolume>();
  peer.on(fuse_opcode::FUSE_SETVOLNAME, FuseAnswer::bytes());
  const auto name = fskit::FSFileName::withString("Archive");

  auto result = call<std::shared_ptr<fskit::FSVolumeRenameResult>>(
      [&](auto reply) { newer->setVolumeName(name, kCaller, std::move(reply)); });
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.value()->newName, name);
  auto plain = call<std::optional<fskit::FSFileName>>([&](auto reply) { older->setVolumeName(name, std::move(reply)); });
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.value(), name);

  const auto sent = peer.requests(fuse_opcode::FUSE_SETVOLNAME);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::tuple(sent[0].header.uid, sent[0].header.gid, sent[0].header.pid), std::tuple(501u, 20u, 0u));
  EXPECT_EQ(std::tuple(sent[1].header.uid, sent[1].header.gid, sent[1].header.pid), std::tuple(0u, 0u, 0u));
}

// Two kinds of failure are compared. An errno from the server is passed on silently, which the
// empty capture shows; a failure without an errno is also logged under the method's name.
TEST_F(AdapterTest, EachKindOfFailureReachesTheHostInItsOwnForm) {
  auto newer = served<GoldenGateVolume>();
  auto older = served<SequoiaVolume>();
  log::ScopedCapture capture;
  const auto name = fskit::FSFileName::withString("Archive");
  peer.on(fuse_opcode::FUSE_SETVOLNAME, FuseAnswer::error(ENOENT), 2);
  auto refused = call<std::shared_ptr<fskit::FSVolumeRenameResult>>(
      [&](auto reply) { newer->setVolumeName(name, kCaller, std::move(reply)); });
  EXPECT_EQ(refused.failure(), posix(ENOENT));
  EXPECT_EQ(refused.value(), nullptr);
  auto plainRefused =
      call<std::optional<fskit::FSFileName>>([&](auto reply) { older->setVolumeName(name, std::move(reply)); });
  EXPECT_EQ(plainRefused.failure(), posix(ENOENT));
  EXPECT_FALSE(plainRefused.value());
  EXPECT_TRUE(capture->messages().empty());

  // A request the closing channel gives up fails with no errno: logged
  // once with the method's name, and passed on as it is.
  peer.on(fuse_opcode::FUSE_SETVOLNAME, FuseAnswer::hang());
  // Both calls have to be in flight before the volumes close, hence the mark here and the wait for
  // two more requests below. A call made after deactivation would fail with ENXIO instead and not
  // reach the case wanted here.
  const auto sent = peer.requests().size();
  auto pending = begin<std::shared_ptr<fskit::FSVolumeRenameResult>>(
      [&](auto reply) { newer->setVolumeName(name, kCaller, std::move(reply)); });
  auto plainPending =
      begin<std::optional<fskit::FSFileName>>([&](auto reply) { older->setVolumeName(name, std::move(reply)); });
  peer.awaitRequests(sent + 2);
  // The core is deactivated directly, which ends the two requests the server never answers;
  // without it the waits below would get no reply.
  runtime::blockingWait(newer->volume->deactivate({}));
  runtime::blockingWait(older->volume->deactivate({}));
  auto odd = pending.wait();
  auto plainOdd = plainPending.wait();
  // Stops here if either call gave no failure, because the lines below read through both.
  ASSERT_TRUE(odd.failure() && plainOdd.failure());
  EXPECT_EQ(odd.failure()->domain, "");
  EXPECT_EQ(plainOdd.failure()->domain, "");
  std::vector<std::string> frameLines;
  // Keeps the lines about thrown errors and drops others that closing may log. Comparing the whole
  // list then shows that each method logged once, with the same text the host received.
  for (const auto& message : capture->messages()) {
    if (message.find("threw") != std::string::npos) frameLines.push_back(message);
  }
  EXPECT_EQ(frameLines, (std::vector<std::string>{
                            "setVolumeName(_:context:) threw a non-Errno error: " + odd.failure()->text,
                            "setVolumeName(_:) threw a non-Errno error: " + plainOdd.failure()->text}));
}

// Covers both calls that give an item back, deactivating and reclaiming, in both generations. The
// foreign item is noticed before a node number is needed, so the request count at the end has to
// be unchanged.
TEST_F(AdapterTest, ItemsNoneOfOursAreRefusedWithEIOBeforeAnythingIsSent) {
  auto newer = served<GoldenGateVolume>();
  auto older = served<SequoiaVolume>();
  const auto sent = peer.requests().size();
  EXPECT_EQ(call<std::shared_ptr<fskit::FSDeactivateItemResult>>([&](auto reply) {
              newer->deactivateItem(foreignItem(), kCaller, std::move(reply));
            }).failure(),
            posix(EIO));
  EXPECT_EQ(call<>([&](auto reply) { older->deactivateItem(foreignItem(), std::move(reply)); }).failure(), posix(EIO));
  EXPECT_EQ(call<>([&](auto reply) { newer->reclaimItem(foreignItem(), std::move(reply)); }).failure(), posix(EIO));
  EXPECT_EQ(call<>([&](auto reply) { older->reclaimItem(foreignItem(), std::move(reply)); }).failure(), posix(EIO));
  EXPECT_EQ(peer.requests().size(), sent);
}

}  // namespace
}  // namespace quarn::fsmodule::adapters::testing
