// The volume core against a scripted FUSE server and the stand-in daemon:
// discovery, the INIT handshake and its answers, statistics, activation and
// the headers every request carries.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_volume.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fuse::fuse_opcode;

TEST_F(ServedVolume, InitializeFindsTheServerThroughTheDaemonAndShakesHands) {
  log::ScopedCapture capture;
  peer.serveStandardVolume();
  const UUID named = UUID::random();
  const UUID unnamed = UUID::random();
  daemon.advertise(named, FakeDaemon::Discovery::serve, peer.endpoint(), 1, "Projects");
  daemon.advertise(unnamed, FakeDaemon::Discovery::serve, peer.endpoint(), 0);

  auto volume = makeDeviceVolume(named);
  auto [volumeID, name] = runtime::blockingWait(volume->initialize());
  EXPECT_TRUE(std::equal(volumeID.uuid.begin(), volumeID.uuid.end(), named.bytes().begin()));
  EXPECT_EQ(name.string(), "Projects");
  EXPECT_NE(volume->channel(), nullptr);
  auto other = makeURLVolume(unnamed);
  // Advertised without a name, a volume comes up under this default one.
  EXPECT_EQ(runtime::blockingWait(other->initialize()).second.string(), "Quarn Volume");

  EXPECT_EQ(daemon.calls(), (std::vector<quarn::testing::DaemonCall>{{"server/discover", named.uuidString()},
                                                                      {"server/discover", unnamed.uuidString()}}));
  auto requests = peer.requests();
  // Two volumes, each with one INIT and one STATFS; entries 0 and 1 belong to the first volume
  // because its initialize() had ended before the second began.
  ASSERT_EQ(requests.size(), 4u);
  const auto& init = requests[0];
  EXPECT_EQ(init.opcode(), fuse_opcode::FUSE_INIT);
  EXPECT_EQ(init.header.nodeid, 0u);
  // The 40 bytes of the request header and the four 32-bit fields of fuse_init_in: 40 + 16 = 56.
  EXPECT_EQ(init.header.len, 56u);
  const auto in = init.record<fuse::fuse_init_in>();
  EXPECT_EQ(in.major, 7u);
  EXPECT_EQ(in.minor, 19u);
  EXPECT_EQ(in.max_readahead, 0x01000000u);
  // The features the volume asks for. Bit 0x00400000 is not among them, which is why the flag
  // table further down calls that one granted unasked.
  EXPECT_EQ(in.flags, 0x67a00000u);
  EXPECT_EQ(requests[1].opcode(), fuse_opcode::FUSE_STATFS);
  EXPECT_EQ(requests[1].header.nodeid, 1u);
  // STATFS has no body, so its length is that of the header alone.
  EXPECT_EQ(requests[1].header.len, 40u);

  const std::vector<std::string> expectedLog = {
      "Connect with file system server", "Server for volume " + named.uuidString() + " has been discovered",
      "Channel created", "Update volume statisitics"};
  auto messages = capture->messages();
  auto at = messages.begin();
  for (const auto& line : expectedLog) {
    // The search resumes at the previous hit, so the lines must appear in this order while other
    // messages may stand between them. Once a line is missing, the position stays at the end and
    // the lines after it fail too.
    at = std::find(at, messages.end(), line);
    EXPECT_NE(at, messages.end()) << line;
  }
}

// The version is compared with 7.19 major first: 8.0 passes although its minor is below 19, and
// 6.99 is refused although its minor is above. Refusal shows as EIO from initialize().
TEST_F(ServedVolume, TheServersProtocolVersionIsAcceptedFrom719On) {
  struct Case {
    std::uint32_t major, minor;
    bool accepted;
  };
  const std::vector<Case> cases = {{7, 18, false}, {7, 19, true}, {7, 31, true}, {8, 0, true}, {6, 99, false}, {0, 0, false}};
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor);
    // Without this the INIT answer of the previous case would still be in the script.
    peer.clearScript();
    peer.on(fuse_opcode::FUSE_INIT, FuseAnswer::record(FusePeer::initAnswer(c.major, c.minor, 0)));
    peer.on(fuse_opcode::FUSE_STATFS, FuseAnswer::record(FusePeer::statfs()));
    const UUID uuid = UUID::random();
    daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint());
    auto volume = makeDeviceVolume(uuid);
    EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->initialize()); }), c.accepted ? 0 : EIO);
    if (!c.accepted) {
      // A refused server is not left holding the connection.
      EXPECT_EQ(volume->channel(), nullptr);
      // The count runs over the whole test, not per volume: the refusals of 7.18, 6.99 and 0.0
      // wait for 1, 2 and 3 ended connections.
      peer.awaitEndedConnections(++refused);
    }
  }
}

// The server's INIT flags decide which features a volume may use. A new volume has all five
// switches inhibited and is case sensitive, and one granted bit lifts one switch or changes the
// case format, leaving the rest alone.
TEST_F(ServedVolume, EachInitFlagSwitchesItsOwnFeature) {
  struct Case {
    std::uint32_t flags;
    // In the order of the checks below; true means the feature stays off, so a granted flag turns
    // its column to false. caseInsensitive runs the other way and becomes true when its bit is
    // granted.
    bool rename, extendedAccess, exclusiveRename, payload, reply;  // inhibited afterwards
    bool caseInsensitive;
  };
  // The first row grants nothing and the last grants everything. The third collects bits that
  // touch none of the switches, so its expectations equal those of the first row.
  const std::vector<Case> cases = {
      {0, true, true, true, true, true, false},
      {0x00400000, true, true, true, false, true, false},  // granted unasked
      {0x08000000 | 0x80000000 | 0x02000000 | 0x8 | 0x01000000, true, true, true, true, true, false},
      {0x20000000, true, true, true, true, true, true},
      {0x40000000, false, true, true, true, true, false},
      {0x04000000, true, true, false, true, true, false},
      {0x00800000, true, false, true, true, true, false},
      {0x00200000, true, true, true, true, false, false},
      {0xffffffff, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    peer.clearScript();
    // A new volume for each row, since a switch lifted by an earlier row would otherwise still be
    // lifted here.
    auto volume = servedDeviceVolume(c.flags);
    EXPECT_EQ(volume->isVolumeRenameInhibited, c.rename);
    EXPECT_EQ(volume->isExtendedAccessInhibited, c.extendedAccess);
    EXPECT_EQ(volume->isExclusiveRenameInhibited, c.exclusiveRename);
    EXPECT_EQ(volume->isPayloadBufferInhibited, c.payload);
    EXPECT_EQ(volume->isReplyBufferInhibited, c.reply);
    EXPECT_EQ(volume->supportedVolumeCapabilities.caseFormat,
              c.caseInsensitive ? fskit::FSVolumeSupportedCapabilities::CaseFormat::insensitiveCasePreserving
                                : fskit::FSVolumeSupportedCapabilities::CaseFormat::sensitive);
    EXPECT_EQ(volume->ioSize, 1 << 20);  // whatever max_write says
  }
}

// Whatever goes wrong between discovery and the first STATFS reaches the caller as EIO, even where
// the server named another errno, as with ENOSYS for INIT. No channel may be left on the volume
// afterwards.
TEST_F(ServedVolume, EveryFailureOfInitializationIsEIOAndClosesAnOpenedChannel) {
  struct Case {
    std::string name;
    std::function<void(const FusePeer&)> script;
    FakeDaemon::Discovery discovery;
    bool channelOpened;  // the failure comes after the channel was opened
  };
  const auto initOK = FuseAnswer::record(FusePeer::initAnswer(7, 19, 0));
  // Eight zero bytes, too few for an INIT answer and for a STATFS answer alike.
  std::vector<std::byte> eight(8);
  const std::vector<Case> cases = {
      {"typed failure of the daemon", [](const FusePeer&) {}, FakeDaemon::Discovery::fail, false},
      {"INIT refused", [](const FusePeer& p) { p.on(fuse_opcode::FUSE_INIT, FuseAnswer::error(ENOSYS)); },
       FakeDaemon::Discovery::serve, true},
      {"INIT answer too short",
       [eight](const FusePeer& p) { p.on(fuse_opcode::FUSE_INIT, FuseAnswer::bytes(eight)); },
       FakeDaemon::Discovery::serve, true},
      {"INIT answer with a lying length",
       [initOK](const FusePeer& p) { p.on(fuse_opcode::FUSE_INIT, FuseAnswer::malformed(Malformation::lyingLength, initOK)); },
       FakeDaemon::Discovery::serve, true},
      {"INIT answer that is no data",
       [initOK](const FusePeer& p) { p.on(fuse_opcode::FUSE_INIT, FuseAnswer::malformed(Malformation::notData, initOK)); },
       FakeDaemon::Discovery::serve, true},
      {"STATFS refused",
       [initOK](const FusePeer& p) {
         // INIT has to succeed here, otherwise STATFS would never be sent and the case would only
         // repeat an INIT failure.
         p.on(fuse_opcode::FUSE_INIT, initOK);
         p.on(fuse_opcode::FUSE_STATFS, FuseAnswer::error(EIO));
       },
       FakeDaemon::Discovery::serve, true},
      {"STATFS answer too short",
       [initOK, eight](const FusePeer& p) {
         p.on(fuse_opcode::FUSE_INIT, initOK);
         p.on(fuse_opcode::FUSE_STATFS, FuseAnswer::bytes(eight));
       },
       FakeDaemon::Discovery::serve, true},
  };
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    peer.clearScript();
    c.script(peer);
    const UUID uuid = UUID::random();
    daemon.advertise(uuid, c.discovery, peer.endpoint());
    auto volume = makeDeviceVolume(uuid);
    EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->initialize()); }), EIO);
    EXPECT_EQ(volume->channel(), nullptr);
    // Only cases that got as far as a connection raise the count. The daemon's failure comes
    // before one is opened, so there is no end to wait for.
    if (c.channelOpened) peer.awaitEndedConnections(++ended);
    if (c.discovery == FakeDaemon::Discovery::fail) {
      EXPECT_TRUE(capture->contains("Server for volume " + uuid.uuidString() +
                                    " has not been discovered: discoveringServerFailed"));
    }
  }
}

// The peer process ends instead of answering INIT, so the volume sees a broken connection rather
// than an error answer. The outcome is the same EIO, with no channel left. STATFS needs no rule
// because the handshake never gets that far.
TEST_F(ServedVolume, AServerThatDiesDuringTheHandshakeFailsItWithEIO) {
  peer.on(fuse_opcode::FUSE_INIT, FuseAnswer::die());
  const UUID uuid = UUID::random();
  daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint());
  auto volume = makeDeviceVolume(uuid);
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->initialize()); }), EIO);
  EXPECT_EQ(volume->channel(), nullptr);
  peer.kill();  // collects the process that ended
}

// The volume runs on a clock the test moves by hand, so the ten seconds pass without real waiting.
TEST_F(ServedVolume, ADaemonThatDoesNotAnswerWithinTenSecondsFailsInitializationWithEIO) {
  const UUID uuid = UUID::random();
  daemon.advertise(uuid, FakeDaemon::Discovery::hang);
  auto volume = makeDeviceVolume(uuid, kQuarnLocalBuild, testClock());
  // Started beside the test, because this thread must stay free to move the clock; a blocking wait
  // here would never see the deadline come.
  auto initializing = runtime::spawn(volume->initialize());
  daemon.calls(1);  // the call is out, its deadline set
  // Nine seconds must leave the call pending, and the tenth makes the deadline due. Moving the
  // clock before the call is out would not count towards its deadline.
  testClock().advance(std::chrono::seconds(9));
  EXPECT_FALSE(initializing.isDone());
  testClock().advance(std::chrono::seconds(1));
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(initializing.value()); }), EIO);
}

TEST_F(ServedVolume, StatisticsAreAnsweredFromTheCacheWhileARefreshRunsBeside) {
  auto volume = servedDeviceVolume();
  // Takes the current statistics out under the lock. What is returned stays readable after the
  // lock is released and after a refresh puts another answer in the cache.
  auto cached = [&] { return volume->cachedVolumeStatistics.withLock([](auto& statistics) { return statistics; }); };
  auto first = cached();  // the answer to initialize()'s STATFS
  EXPECT_EQ(first->blockSize, 512u);
  EXPECT_EQ(first->ioSize, 65536u);
  EXPECT_EQ(first->totalBlocks, 1000u);
  EXPECT_EQ(first->availableBlocks, 500u);
  EXPECT_EQ(first->freeBlocks, 600u);
  EXPECT_EQ(first->totalFiles, 70u);
  EXPECT_EQ(first->freeFiles, 30u);
  EXPECT_EQ(first->fileSystemTypeName(), "quarn");

  fuse::fuse_statfs_out wide{};
  wide.st.blocks = ~std::uint64_t{0};
  wide.st.bsize = 0xffffffffu;  // widened without sign
  wide.st.frsize = 0x80000000u;
  peer.clearScript();
  peer.on(fuse_opcode::FUSE_STATFS, FuseAnswer::record(wide));
  // Awaited directly, so the new answer is in the cache when this returns; a refresh started by a
  // read gives no such promise.
  runtime::blockingWait(volume->updateVolumeStatistics());
  auto second = cached();
  // bsize becomes ioSize and frsize becomes blockSize. Both have their top bit set, so going
  // through a signed 32-bit type would turn them into wrong 64-bit values.
  EXPECT_EQ(second->ioSize, 4294967295u);
  EXPECT_EQ(second->blockSize, 2147483648u);
  EXPECT_EQ(second->totalBlocks, ~std::uint64_t{0});
  EXPECT_EQ(first->totalBlocks, 1000u);  // an answer handed out never changes

  // A read answers at once with what is cached and sends one more STATFS.
  const auto sent = peer.requests().size();
  EXPECT_EQ(volume->volumeStatistics(), second);
  // The refresh runs on its own after the read has returned, so its request has to be waited for.
  peer.awaitRequests(sent + 1);
  for (const auto& statfs : peer.requests(fuse_opcode::FUSE_STATFS)) {
    EXPECT_EQ(statfs.header.uid, 0u);
    EXPECT_EQ(statfs.header.pid, 0u);
  }
}

// This volume is never initialized, so a refresh has no channel to send on. A read hides that from
// its caller: it returns the placeholder, and the failure goes to the log.
TEST_F(ServedVolume, AVolumeWithoutChannelKeepsThePlaceholderAndLogsTheFailedRefresh) {
  log::ScopedCapture capture;
  auto volume = makeDeviceVolume(UUID::random());
  EXPECT_EQ(volume->volumeStatistics()->totalBlocks, 268435456u);
  // Waited for, since the refresh ends at some time after the read has returned.
  EXPECT_TRUE(awaitLog(*capture, "Failed to refresh volume statistics: ENXIO (6): No such device or address"));
  EXPECT_EQ(volume->volumeStatistics()->totalBlocks, 268435456u);
  // Called directly, the same update throws its errno to the caller instead of logging it.
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->updateVolumeStatistics()); }), ENXIO);
}

// Activation hands the host the root item. A second one must find the item already in the store,
// because the host may hold the first reference, and it adds a lookup to that item's count.
TEST_F(ServedVolume, ActivatingTwiceHandsOutTheSameRootAndCountsTwoLookups) {
  auto volume = servedDeviceVolume();
  // Asks for no attributes and returns the item unchanged, so the test sees the very object the
  // volume hands out.
  ResultBuilder<fskit::FSItemRef, fskit::FSItemRef> passThrough(fskit::FSItemAttribute(),
                                                                [](fskit::FSItemRef item) { return item; });
  auto root = runtime::blockingWait(volume->activate({}, passThrough));
  auto item = std::dynamic_pointer_cast<Item>(root);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->nodeID, kRootNodeIdentifier);
  EXPECT_EQ(item->type, fskit::FSItemType::directory);
  const auto& attributes = item->cachedAttributes();
  EXPECT_EQ(attributes.type(), fskit::FSItemType::directory);
  EXPECT_EQ(attributes.fileID(), fskit::FSItemID::rootDirectory);
  EXPECT_EQ(attributes.parentID(), fskit::FSItemID::parentOfRoot);
  EXPECT_FALSE(attributes.isValid(fskit::FSItemAttribute::mode));  // fetched from the server when asked

  // A mark on the cache: had the second activation rebuilt the attributes, this mode would be gone
  // below.
  item->cachedAttributes().setMode(040700);  // the second activation leaves the cache alone
  auto again = runtime::blockingWait(volume->activate({}, passThrough));
  EXPECT_EQ(again, root);
  EXPECT_EQ(volume->itemStore.lookupCount(kRootNodeIdentifier), 2);
  EXPECT_EQ(item->cachedAttributes().mode(), 040700u);

  // A builder that yields no value makes the activation itself fail, here with EIO.
  ResultBuilder<fskit::FSItemRef, int> nothing(fskit::FSItemAttribute(),
                                               [](fskit::FSItemRef) -> std::optional<int> { return std::nullopt; });
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->activate({}, nothing)); }), EIO);
}

// The caller's uid and gid go into a rename only if the system is 27.0 or later and a context is
// set. Failing either, both are 0. The pid is 0 in every case.
TEST_F(ServedVolume, RequestsCarryTheCallersIdentityOnlyFrom27OnAndNeverAProcess) {
  peer.serveStandardVolume();
  peer.on(fuse_opcode::FUSE_SETVOLNAME, FuseAnswer::bytes());
  const UUID uuid = UUID::random();
  daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint());
  auto volume = makeDeviceVolume(uuid);
  runtime::blockingWait(volume->initialize());
  ResultBuilder<fskit::FSFileName, fskit::FSFileName> name(fskit::FSItemAttribute(),
                                                             [](fskit::FSFileName n) { return n; });
  struct Case {
    const char* version;
    std::optional<fskit::FSContext> context;
    std::uint32_t uid, gid;
  };
  const std::vector<Case> cases = {
      {"27.0", fskit::FSContext{501, 20}, 501, 20},
      {"27.0", std::nullopt, 0, 0},
      {"26.0", fskit::FSContext{501, 20}, 0, 0},
      {"15.4", fskit::FSContext{501, 20}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SystemVersionScope version(c.version);
    const auto before = peer.requests().size();
    // Runs both requests with the case's context in force, so the STATFS shows that it ignores a
    // context which the rename beside it can see.
    auto renamed = runtime::blockingWait(callContext().withValue(c.context, [&]() -> runtime::Async<fskit::FSFileName> {
      auto renaming = volume->setVolumeName(fskit::FSFileName::withString("Work"), name);
      auto result = co_await std::move(renaming);
      auto statistics = volume->updateVolumeStatistics();
      co_await std::move(statistics);
      co_return result;
    }));
    EXPECT_EQ(renamed.string(), "Work");
    auto requests = peer.requests();
    // One rename and one STATFS for each case, counted from the number taken before it.
    ASSERT_EQ(requests.size(), before + 2);
    const auto& rename = requests[before];
    EXPECT_EQ(rename.opcode(), fuse_opcode::FUSE_SETVOLNAME);
    EXPECT_EQ(rename.header.nodeid, 0u);
    EXPECT_EQ(rename.header.uid, c.uid);
    EXPECT_EQ(rename.header.gid, c.gid);
    EXPECT_EQ(rename.header.pid, 0u);
    // 40 bytes of header, the four letters of "Work" and the closing NUL: 45.
    EXPECT_EQ(rename.header.len, 45u);
    EXPECT_EQ(rename.payload, (std::vector<std::byte>{std::byte{'W'}, std::byte{'o'}, std::byte{'r'}, std::byte{'k'},
                                                      std::byte{0}}));
    const auto& statfs = requests[before + 1];
    EXPECT_EQ(statfs.header.uid, 0u);  // whatever the context
    EXPECT_EQ(statfs.header.gid, 0u);
    EXPECT_GT(statfs.header.unique, rename.header.unique);
  }
}

// Unlike a failure during initialization, a refused rename keeps the server's own errno.
TEST_F(ServedVolume, RenamingPassesTheServersRefusalOnAndNeedsAChannel) {
  auto volume = servedDeviceVolume();
  ResultBuilder<fskit::FSFileName, fskit::FSFileName> name(fskit::FSItemAttribute(),
                                                             [](fskit::FSFileName n) { return n; });
  // No rule for SETVOLNAME: the server answers ENOSYS, which stays ENOSYS.
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->setVolumeName(fskit::FSFileName::withString("X"), name)); }),
            ENOSYS);
  const auto sent = peer.requests().size();
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->setVolumeName(fskit::FSFileName::withString(""), name)); }),
            EINVAL);
  EXPECT_EQ(peer.requests().size(), sent);  // an empty name is never sent
  // Made but never initialized, so it has no channel and the rename fails before anything could be
  // sent.
  auto unserved = makeDeviceVolume(UUID::random());
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(unserved->setVolumeName(fskit::FSFileName::withString("X"), name)); }),
            ENXIO);
}

}  // namespace
}  // namespace quarn::fsmodule
