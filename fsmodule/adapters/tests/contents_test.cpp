// Opening and closing, reading and writing, access checks, symbolic links
// and attributes through both generations.

#include <algorithm>

#include "fsmodule/adapters/tests/adapter_fixture.h"

namespace quarn::fsmodule::adapters::testing {
namespace {

using fskit::FSFileName;
using fskit::FSItemAttribute;
using fskit::FSItemRef;
using fskit::FSVolumeOpenModes;

// Init flags, bits 21 and 22. The read test expects a reply region on each 1 MiB request exactly
// when `kReplyBuffers` is set; the write test expects the same bytes to arrive with and without
// `kPayloadBuffers`.
constexpr std::uint32_t kReplyBuffers = 1u << 21, kPayloadBuffers = 1u << 22;

// Adds a file that both generations have looked up, and read helpers that keep the buffer so that
// a test can check its bytes after the reply.
class ContentsTest : public TwoGenerationsTest {
protected:
  // The file of node `node` as each generation's host holds it.
  std::pair<FSItemRef, FSItemRef> files(std::uint64_t node, std::uint32_t mode = 0100644) {
    // The answer is scripted for two uses, one lookup by each generation. The braces below
    // evaluate from left to right, so the newer volume always asks first.
    peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(node, 0, mode)), 2);
    return {lookUpNewer(newerRoot, FSFileName::withString("f")).value()->foundItem,
            std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("f")).values)};
  }
  // ASSERT leaves only this helper when it fails, so the calling test carries on with a file that
  // may not be open.
  void openBoth(const std::pair<FSItemRef, FSItemRef>& file, FSVolumeOpenModes modes) {
    ASSERT_FALSE(call<std::shared_ptr<fskit::FSOpenItemResult>>([&](auto reply) {
                   newer->openItem(file.first, modes, fskit::FSDataCacheMode::none, kCaller, std::move(reply));
                 }).error);
    ASSERT_FALSE(call<>([&](auto reply) { older->openItem(file.second, modes, std::move(reply)); }).error);
  }
  Reply<std::shared_ptr<fskit::FSReadFileResult>> readNewer(const FSItemRef& file, std::int64_t offset,
                                                            std::int64_t length) {
    // The buffer has exactly `length` bytes. A negative length would turn into a huge size here,
    // so callers pass 0 or more.
    auto buffer = std::make_shared<fskit::FSMutableFileDataBuffer>(static_cast<std::size_t>(length));
    lastBuffer = buffer;
    return call<std::shared_ptr<fskit::FSReadFileResult>>(
        [&](auto reply) { newer->read(file, offset, length, buffer, std::move(reply)); });
  }
  Reply<std::int64_t> readOlder(const FSItemRef& file, std::int64_t offset, std::int64_t length) {
    auto buffer = std::make_shared<fskit::FSMutableFileDataBuffer>(static_cast<std::size_t>(length));
    lastBuffer = buffer;
    return call<std::int64_t>([&](auto reply) { older->read(file, offset, length, buffer, std::move(reply)); });
  }
  // The expected byte depends on the position in the file, not in the buffer: after a read at
  // offset 3145688, byte 0 of the buffer must hold the pattern for 3145688. A read from the wrong
  // offset therefore shows.
  bool bufferHoldsPattern(std::uint64_t offset, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (lastBuffer->bytes()[i] != FusePeer::patternByte(offset + i)) return false;
    }
    return true;
  }

  // Replaced by each read through either helper, so check the pattern before the next read.
  std::shared_ptr<fskit::FSMutableFileDataBuffer> lastBuffer;
};

// Three opens of one file reach the server as two requests: one for the newer volume, whose second
// open reuses the handle, and one for the older volume, which has a handle of its own.
TEST_F(ContentsTest, OpeningGrantsCoherencyTwoAndCarriesTheCallerOnlyOnTheNewerGeneration) {
  const auto file = files(6);
  fuse::fuse_open_out opened{};
  opened.fh = 77;
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(opened));
  // Taken after the lookups, so that the total at the end counts only what the opens sent.
  const auto sent = peer.requests().size();
  for (auto mode : {fskit::FSDataCacheMode::none, fskit::FSDataCacheMode::readWrite}) {
    auto result = call<std::shared_ptr<fskit::FSOpenItemResult>>([&](auto reply) {
      newer->openItem(file.first, FSVolumeOpenModes::read, mode, kCaller, std::move(reply));
    });
    ASSERT_FALSE(result.error);
    // The grant is 2 whether the host asks for no caching or for read-write caching.
    EXPECT_EQ(result.value()->grantedCoherency, 2);
  }
  ASSERT_FALSE(call<>([&](auto reply) { older->openItem(file.second, FSVolumeOpenModes::read, std::move(reply)); }).error);
  const auto opens = peer.requests(fuse_opcode::FUSE_OPEN);
  ASSERT_EQ(opens.size(), 2u);  // the second open was covered by the first handle
  // The newer call passes `kCaller`, user 501 and group 20; the older interface has no caller to
  // pass and sends zeros.
  EXPECT_EQ(std::tuple(opens[0].header.uid, opens[0].header.gid), std::tuple(501u, 20u));
  EXPECT_EQ(std::tuple(opens[1].header.uid, opens[1].header.gid), std::tuple(0u, 0u));

  // An upgrade, and opening a directory or with no modes, send nothing.
  auto upgraded = call<std::shared_ptr<fskit::FSUpgradeItemResult>>([&](auto reply) {
    // An item the volume never made is accepted, which shows that an upgrade does not look at its
    // item.
    newer->upgradeItem(foreignItem(), fskit::FSDataCacheMode::readOnly, kCaller, std::move(reply));
  });
  ASSERT_FALSE(upgraded.error);
  EXPECT_EQ(upgraded.value()->grantedCoherency, 2);
  EXPECT_FALSE(call<>([&](auto reply) { older->openItem(olderRoot, FSVolumeOpenModes::read, std::move(reply)); }).error);
  EXPECT_FALSE(call<>([&](auto reply) { older->openItem(file.second, FSVolumeOpenModes(), std::move(reply)); }).error);
  // The two are the FUSE_OPEN requests above; the upgrade, the directory and the empty mode set
  // add none.
  EXPECT_EQ(peer.requests().size(), sent + 2);
}

// The same failure is brought about in both generations, and the test follows where each one
// reports it: in the reply of the older, in the log of the newer.
TEST_F(ContentsTest, AFailedCloseReachesTheOlderHostOnlyAndTheNewerOneOnlyLogsIt) {
  const auto file = files(6);
  fuse::fuse_open_out opened{};
  opened.fh = 77;
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(opened));
  // Both files need a handle first, or there would be nothing for the later closes to give up.
  openBoth(file, FSVolumeOpenModes::read);

  // Closing while the host keeps a mode open sends nothing.
  const auto sent = peer.requests().size();
  EXPECT_FALSE(call<>([&](auto reply) { older->closeItem(file.second, FSVolumeOpenModes::read, std::move(reply)); }).error);
  EXPECT_EQ(peer.requests().size(), sent);

  // The volume swallows a failed RELEASE; what fails a close is a volume
  // without its channel.
  ASSERT_FALSE(call<>([&](auto reply) { older->deactivate({}, std::move(reply)); }).error);
  ASSERT_FALSE(call<>([&](auto reply) { newer->deactivateVolume({}, std::move(reply)); }).error);
  // Starts after the deactivations, so it holds only what the closes log.
  log::ScopedCapture capture;
  EXPECT_EQ(call<>([&](auto reply) { older->closeItem(file.second, FSVolumeOpenModes(), std::move(reply)); }).failure(),
            posix(ENXIO));
  // The newer close takes a handler without an error, so the reply shows only that the call ended;
  // the failure has to be looked for in the log. The wait allows for a message that comes after
  // the reply.
  callCompletion([&](auto reply) { newer->closeItem(file.first, kCaller, std::move(reply)); });
  EXPECT_TRUE(awaitLogStarting(*capture, "Failed to close item: ENXIO"));
  // Both closes failed before anything was sent.
  EXPECT_TRUE(peer.requests(fuse_opcode::FUSE_RELEASE).empty());
}

TEST_F(ContentsTest, ReadsComeInPiecesOfAtMostOneMebibyteAndStopAtTheEndOfTheFile) {
  for (std::uint32_t flags : {0u, kReplyBuffers}) {
    // SetUp has already served a pair without flags; this replaces it with volumes that negotiate
    // the flags of this round.
    serveBoth(flags);
    // The peer keeps the requests of earlier rounds, so each round counts its reads from here on.
    const auto before = peer.requests(fuse_opcode::FUSE_READ).size();
    auto readsSince = [&] {
      auto all = peer.requests(fuse_opcode::FUSE_READ);
      return std::vector<quarn::testing::RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    // 3 << 20 is 3145728 bytes, exactly three pieces of 1 MiB with no shorter one at the end.
    const std::uint64_t size = 3u << 20;
    const auto file = files(6);
    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(fuse::fuse_open_out{}));
    peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(size));
    // Never opened by the host: the read opens a handle itself.
    auto whole = readOlder(file.second, 0, static_cast<std::int64_t>(size));
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(whole.value(), static_cast<std::int64_t>(size));
    EXPECT_TRUE(bufferHoldsPattern(0, size));
    auto reads = readsSince();
    ASSERT_EQ(reads.size(), 3u);
    for (const auto& read : reads) {
      EXPECT_EQ(read.record<fuse::fuse_read_in>().size, 1u << 20);
      // Whether a reply region is present must follow the negotiated flag in both directions.
      EXPECT_EQ(read.replyRegion.has_value(), flags == kReplyBuffers);
      EXPECT_EQ(std::tuple(read.header.uid, read.header.gid), std::tuple(0u, 0u));
    }

    // Starts 40 bytes before the end and asks for 100. One request suffices, and the reply is cut
    // to the 40 bytes that exist.
    auto tail = readNewer(file.first, static_cast<std::int64_t>(size) - 40, 100);
    ASSERT_FALSE(tail.error);
    EXPECT_EQ(tail.value()->bytesRead, 40);
    EXPECT_TRUE(bufferHoldsPattern(size - 40, 40));
    reads = readsSince();
    // Three from the whole read and one from the tail.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(std::tuple(reads[3].header.uid, reads[3].header.gid), std::tuple(0u, 0u));  // no context for reads

    const auto sent = peer.requests().size();
    // A length of 0 is answered before the server is involved, as the unchanged request count
    // shows.
    auto empty = readOlder(file.second, 0, 0);
    EXPECT_EQ(empty.value(), 0);
    EXPECT_EQ(peer.requests().size(), sent);
    peer.disconnect();  // the next round serves new volumes
  }
}

// The read request brings no attributes back, so the wanted size costs one FUSE_GETATTR after it.
TEST_F(ContentsTest, ANewerReadThatWantsAttributesFetchesThemAfterwards) {
  const auto file = files(6);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(fuse::fuse_open_out{}));
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(10));
  fuse::fuse_attr_out attributes{};
  attributes.attr = FusePeer::entry(6).attr;
  // The same 10 bytes that the read script serves, so the attributes and the data agree.
  attributes.attr.size = 10;
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attributes));
  // The wish is static state of the result class, not part of the call. It has to be set before
  // the read and stays until TearDown clears it.
  fskit::FSReadFileResult::setRequestedAttributes(FSItemAttribute::size);
  auto read = readNewer(file.first, 0, 10);
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.value()->itemAttributes.size(), 10u);
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETATTR).size(), 1u);
  EXPECT_EQ(readOlder(file.second, 0, 10).value(), 10);
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETATTR).size(), 1u);  // the older generation asks for none
}

// Each round goes through the same steps: refused without a handle, written whole, confirmed in
// part, and an empty write.
TEST_F(ContentsTest, WritesNeedAnOpenHandleAndArriveWholeWithOrWithoutPayloadBuffers) {
  for (std::uint32_t flags : {0u, kPayloadBuffers}) {
    serveBoth(flags);
    const auto before = peer.requests(fuse_opcode::FUSE_WRITE).size();
    const auto file = files(6);
    const auto contents = fskit::FSData::copying(std::string(100 << 10, 'w'));
    // A read would open a handle by itself; a write does not, so both generations fail with EBADF
    // until the file is opened.
    EXPECT_EQ(call<std::int64_t>([&](auto reply) { older->write(contents, file.second, 0, std::move(reply)); }).failure(),
              posix(EBADF));
    EXPECT_EQ(call<std::shared_ptr<fskit::FSWriteFileResult>>([&](auto reply) {
                newer->write(contents, file.first, 0, std::move(reply));
              }).failure(),
              posix(EBADF));

    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(fuse::fuse_open_out{}));
    // The two answers are used up in order, one write each. The newer volume has to write first to
    // get the full confirmation, leaving the short one to the older volume.
    peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite(), 1);
    peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite(-24), 1);  // confirms less
    openBoth(file, FSVolumeOpenModes::write);
    auto written = call<std::shared_ptr<fskit::FSWriteFileResult>>(
        [&](auto reply) { newer->write(contents, file.first, 5, std::move(reply)); });
    ASSERT_FALSE(written.error);
    EXPECT_EQ(written.value()->bytesWritten, 100 << 10);
    auto partly = call<std::int64_t>([&](auto reply) { older->write(contents, file.second, 0, std::move(reply)); });
    // 102400 bytes were sent and 102376 confirmed. The reply gives the confirmed number, and the
    // count of writes below shows that the rest is not sent again.
    EXPECT_EQ(partly.value(), (100 << 10) - 24);
    const auto sent = peer.requests().size();
    // Empty contents succeed with 0 and send nothing, even though the handle is open.
    EXPECT_EQ(call<std::int64_t>([&](auto reply) { older->write(fskit::FSData(), file.second, 0, std::move(reply)); }).value(),
              0);
    EXPECT_EQ(peer.requests().size(), sent);

    auto all = peer.requests(fuse_opcode::FUSE_WRITE);
    const std::vector<quarn::testing::RecordedRequest> writes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The two refused writes and the empty one never reached the server.
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes) {
      EXPECT_EQ(write.record<fuse::fuse_write_in>().size, 100u << 10);
      // The recorded payload is the fixed write record followed by the data, so the data begins at
      // sizeof(fuse_write_in).
      ASSERT_EQ(write.payload.size(), sizeof(fuse::fuse_write_in) + (100u << 10));
      EXPECT_EQ(std::count(write.payload.begin() + sizeof(fuse::fuse_write_in), write.payload.end(), std::byte{'w'}),
                100 << 10);
      // True for the newer generation as well: its write call takes no context, so there is no
      // caller to pass on.
      EXPECT_EQ(write.header.uid, 0u);
    }
    // Only the newer write used offset 5, which confirms that it came first.
    EXPECT_EQ(writes[0].record<fuse::fuse_write_in>().offset, 5u);
    // Ends the service of this round's volumes before the loop makes new ones.
    peer.disconnect();
  }
}

// The refusal comes from the volume itself: the request count at the end is the one taken at the
// start.
TEST_F(ContentsTest, SeekingAndPreallocatingAreRefusedSinceTheVolumeReportsThemInhibited) {
  const auto sent = peer.requests().size();
  EXPECT_EQ(call<std::shared_ptr<fskit::FSSeekRegionResult>>([&](auto reply) {
              newer->seek(newerRoot, 0, fskit::FSSeekRegion::hole, kCaller, std::move(reply));
            }).failure(),
            posix(ENOTSUP));
  EXPECT_EQ(call<std::shared_ptr<fskit::FSPreallocateResult>>([&](auto reply) {
              newer->preallocateSpace(newerRoot, 0, 10, fskit::FSPreallocateFlags(), kCaller, std::move(reply));
            }).failure(),
            posix(ENOTSUP));
  auto plain = call<std::int64_t>([&](auto reply) {
    older->preallocateSpace(olderRoot, 0, 10, fskit::FSPreallocateFlags::all, std::move(reply));
  });
  EXPECT_EQ(plain.failure(), posix(ENOTSUP));
  // The handler gets a value even on a failure, and that value must be 0 here.
  EXPECT_EQ(plain.value(), 0);
  EXPECT_EQ(peer.requests().size(), sent);
}

// One server answer and the outcome both generations must give for it. Exactly one of the two
// optionals is set.
struct AccessAnswer {
  FuseAnswer answer;
  std::optional<bool> allowed;   // a successful reply
  std::optional<int> failure;    // else this error
};

TEST_F(ContentsTest, AccessDenialsAreAnswersAndOtherFailuresErrors) {
  log::ScopedCapture capture;
  const AccessAnswer table[] = {
      {FuseAnswer::bytes(), true, std::nullopt},       {FuseAnswer::error(EACCES), false, std::nullopt},
      {FuseAnswer::error(EROFS), false, std::nullopt}, {FuseAnswer::error(ETXTBSY), false, std::nullopt},
      {FuseAnswer::error(EPERM), std::nullopt, EPERM}, {FuseAnswer::error(ENOSYS), std::nullopt, ENOTSUP},
  };
  for (const auto& row : table) {
    // Each row's answer serves two calls, one by each generation, and is used up before the next
    // row is scripted.
    peer.on(fuse_opcode::FUSE_ACCESS, row.answer, 2);
    auto result = call<std::shared_ptr<fskit::FSCheckAccessResult>>([&](auto reply) {
      newer->checkAccess(newerRoot, fskit::FSAccessMask::readData, kCaller, std::move(reply));
    });
    auto plain = call<bool>(
        [&](auto reply) { older->checkAccess(olderRoot, fskit::FSAccessMask::readData, std::move(reply)); });
    // A denial is in this branch too: the call succeeds and the value says no. EPERM is not taken
    // as a denial, and ENOSYS reaches the host as ENOTSUP.
    if (row.allowed) {
      ASSERT_FALSE(result.error || plain.error);
      EXPECT_EQ(result.value()->accessAllowed, *row.allowed);
      EXPECT_EQ(plain.value(), *row.allowed);
    } else {
      EXPECT_EQ(result.failure(), posix(*row.failure));
      EXPECT_EQ(plain.failure(), posix(*row.failure));
      // A failed check must not read as permission for a host that looks only at the value.
      EXPECT_FALSE(plain.value());
    }
  }
  const auto accesses = peer.requests(fuse_opcode::FUSE_ACCESS);
  // Six rows with two calls each make 12 requests, so no answer was remembered and reused.
  ASSERT_EQ(accesses.size(), 2 * std::size(table));
  // The calls alternate, so even indexes come from the newer generation and odd ones from the
  // older.
  EXPECT_EQ(std::tuple(accesses[0].header.uid, accesses[0].header.gid), std::tuple(501u, 20u));
  EXPECT_EQ(std::tuple(accesses[1].header.uid, accesses[1].header.gid), std::tuple(0u, 0u));

  const auto sent = peer.requests().size();
  EXPECT_EQ(call<bool>([&](auto reply) {
              // An item of another origin fails with EIO before a request is built.
              older->checkAccess(foreignItem(), fskit::FSAccessMask::readData, std::move(reply));
            }).failure(),
            posix(EIO));
  EXPECT_EQ(peer.requests().size(), sent);
  std::size_t lines = 0;
  for (const auto& message : capture->messages()) lines += message == "checkAccess() has been called";
  // 2 * 6 + 1 = 13: the call with the foreign item is logged too, although it was refused.
  EXPECT_EQ(lines, 2 * std::size(table) + 1);
}

TEST_F(ContentsTest, ALinksTextIsTheAnswersBytesAndOnlyTheNewerGenerationMayAskForAttributes) {
  const auto link = files(6, 0120777);
  // The length is given because the text contains a zero byte: nine characters, the zero and an x
  // make 11. Without it the string would end after "../target", and the test could not tell
  // whether the bytes behind the zero survive.
  const std::string text("../target\0x", 11);
  // Good for three reads; the fourth falls through to the empty answer scripted next. The order of
  // the reads below depends on this.
  peer.on(fuse_opcode::FUSE_READLINK, FuseAnswer::bytes(std::vector<std::byte>(
                                          reinterpret_cast<const std::byte*>(text.data()),
                                          reinterpret_cast<const std::byte*>(text.data()) + text.size())), 3);
  peer.on(fuse_opcode::FUSE_READLINK, FuseAnswer::bytes());
  fuse::fuse_attr_out attributes{};
  attributes.attr = FusePeer::entry(6, 0, 0120777).attr;
  // Matches the 11 bytes of the text.
  attributes.attr.size = 11;
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attributes));

  const auto sent = peer.requests().size();
  auto plain = call<std::optional<FSFileName>>([&](auto reply) { older->readSymbolicLink(link.second, std::move(reply)); });
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.value()->data(), text);
  EXPECT_EQ(peer.requests().size(), sent + 1);  // only the READLINK

  auto bare = call<std::shared_ptr<fskit::FSReadSymlinkResult>>(
      [&](auto reply) { newer->readSymbolicLink(link.first, kCaller, std::move(reply)); });
  ASSERT_FALSE(bare.error);
  // With nothing requested, the result carries no attributes and no FUSE_GETATTR is sent.
  EXPECT_TRUE(bare.value()->symlinkAttributes.validAttributes().isEmpty());
  EXPECT_EQ(peer.requests().size(), sent + 2);

  // From here on the newer reads also want the size, which costs a second request after the
  // FUSE_READLINK.
  fskit::FSReadSymlinkResult::setRequestedAttributes(FSItemAttribute::size);
  auto full = call<std::shared_ptr<fskit::FSReadSymlinkResult>>(
      [&](auto reply) { newer->readSymbolicLink(link.first, kCaller, std::move(reply)); });
  ASSERT_FALSE(full.error);
  EXPECT_EQ(full.value()->contents.data(), text);
  EXPECT_EQ(full.value()->symlinkAttributes.size(), 11u);
  // Neither the older read nor the bare newer one may have asked for attributes, so the one
  // request belongs to the last read.
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETATTR).size(), 1u);

  auto empty = call<std::optional<FSFileName>>([&](auto reply) { older->readSymbolicLink(link.second, std::move(reply)); });
  // The fourth read gets the empty answer. An empty text is a valid name of length 0, not a
  // failure.
  EXPECT_EQ(empty.value()->data(), "");
  // The older read left the cache stale: the next attribute read asks.
  auto asked = call<std::optional<fskit::FSItemAttributes>>([&](auto reply) {
    older->getAttributes(fskit::FSItemGetAttributesRequest(FSItemAttribute::size), link.second, std::move(reply));
  });
  ASSERT_FALSE(asked.error);
  // One more than before, so the size was not taken from what the earlier FUSE_GETATTR left
  // behind.
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETATTR).size(), 2u);
}

TEST_F(ContentsTest, SettingAttributesAnswersAllOnTheOlderGenerationAndTheRequestedOnTheNewer) {
  const auto file = files(6);
  fuse::fuse_attr_out changed{};
  // Keeps the attributes valid for 60 seconds. With 0 the last part of the test would have to ask
  // the server again.
  changed.attr_valid = 60;
  changed.attr = FusePeer::entry(6).attr;
  changed.attr.size = 5;
  changed.attr.mode = 0100600;
  // One answer serves both generations, so the two replies differ only by what each passes on.
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::record(changed));
  fskit::FSSetAttributesResult::setRequestedAttributes(FSItemAttribute::size);
  auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
  request->setSize(5);
  auto result = call<std::shared_ptr<fskit::FSSetAttributesResult>>(
      [&](auto reply) { newer->setAttributes(request, file.first, kCaller, std::move(reply)); });
  ASSERT_FALSE(result.error);
  // The server returned a full record, but only the requested size may be marked valid.
  EXPECT_EQ(result.value()->attributes.validAttributes(), FSItemAttribute::size);
  // The host's own request object records which attributes were applied, so the volume has to mark
  // that object and not a copy.
  EXPECT_TRUE(request->wasAttributeConsumed(FSItemAttribute::size));

  auto plainRequest = std::make_shared<fskit::FSItemSetAttributesRequest>();
  // Only the mode is set here, while the reply is checked for the size, file ID and owner as well.
  plainRequest->setMode(0600);
  auto plain = call<std::optional<fskit::FSItemAttributes>>(
      [&](auto reply) { older->setAttributes(plainRequest, file.second, std::move(reply)); });
  ASSERT_FALSE(plain.error);
  EXPECT_TRUE(plain.value()->validAttributes().contains(FSItemAttribute::size | FSItemAttribute::mode |
                                                        FSItemAttribute::fileID | FSItemAttribute::uid));
  // The 5 comes from the server's answer; this request never mentioned a size.
  EXPECT_EQ(plain.value()->size(), 5u);
  const auto setattrs = peer.requests(fuse_opcode::FUSE_SETATTR);
  ASSERT_EQ(setattrs.size(), 2u);
  EXPECT_EQ(setattrs[0].header.uid, 501u);
  EXPECT_EQ(setattrs[1].header.uid, 0u);

  // Valid cached attributes are answered without a request.
  const auto sent = peer.requests().size();
  auto cached = call<std::optional<fskit::FSItemAttributes>>([&](auto reply) {
    older->getAttributes(fskit::FSItemGetAttributesRequest(FSItemAttribute::size), file.second, std::move(reply));
  });
  // The older generation narrows the reply as well when the host names the attributes it wants,
  // even though more are cached.
  EXPECT_EQ(cached.value()->validAttributes(), FSItemAttribute::size);
  EXPECT_EQ(peer.requests().size(), sent);
  EXPECT_EQ(call<std::shared_ptr<fskit::FSGetAttributesResult>>([&](auto reply) {
              // A foreign item has no cached attributes to fall back on and fails with EIO.
              newer->getAttributes(fskit::FSItemGetAttributesRequest(FSItemAttribute::size), foreignItem(), kCaller,
                                   std::move(reply));
            }).failure(),
            posix(EIO));
}

}  // namespace
}  // namespace quarn::fsmodule::adapters::testing
