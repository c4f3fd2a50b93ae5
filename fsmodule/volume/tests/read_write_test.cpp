// Reading and writing against the scripted FUSE server: pieces of at most
// ioSize, the 64 KiB line from which data travels as shared memory, the
// read path's own open, and servers that claim more than they were asked.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSItemAttribute;
using Modes = fskit::FSVolumeOpenModes;

// This bit and the next are the server flags given to serve. The first lets a READ lend a reply
// region, the second lets a WRITE's data go as shared memory; with 0 the server agrees to neither.
constexpr std::uint32_t kReplyBuffers = 1u << 21;
constexpr std::uint32_t kPayloadBuffers = 1u << 22;
// Signed, as the volume's offsets and lengths are, so that sums and comparisons with them need no
// casts.
constexpr std::int64_t kMiB = 1 << 20;

// Where the READs asked, and whether each lent a reply region.
struct ReadSent {
  std::uint64_t offset;
  std::uint32_t size;
  bool region;
  friend bool operator==(const ReadSent&, const ReadSent&) = default;
};
std::ostream& operator<<(std::ostream& out, const ReadSent& r) {
  return out << "READ(" << r.offset << ", " << r.size << (r.region ? ", region)" : ")");
}
// Takes the READs in the order sent and leaves out other requests, such as the OPEN a read may
// need first. The region is noted as lent when the request carries one.
std::vector<ReadSent> readsOf(const std::vector<RecordedRequest>& requests) {
  std::vector<ReadSent> reads;
  for (const auto& request : requests) {
    if (request.opcode() != fuse_opcode::FUSE_READ) continue;
    const auto in = request.record<fuse::fuse_read_in>();
    reads.push_back({in.offset, in.size, request.replyRegion.has_value()});
  }
  return reads;
}

// True when the first `count` bytes of `buffer` are the served file's from `offset`.
::testing::AssertionResult holdsFile(const fskit::FSMutableFileDataBuffer& buffer, std::uint64_t offset, std::size_t count) {
  // The expected byte depends on the position in the file and not in the buffer, so a piece copied
  // to the wrong place is noticed. The first difference ends the check.
  for (std::size_t i = 0; i < count; ++i) {
    if (buffer.bytes()[i] != FusePeer::patternByte(offset + i)) return ::testing::AssertionFailure() << "byte " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

// Byte i is i * 13 modulo 256, so byte 1 is 13 and byte 20 is 260 - 256 = 4. The pattern repeats
// every 256 bytes, so mebibyte pieces look alike and their offsets must be checked too. A
// shareable result lives in a region from the process-wide pool, the other in an ordinary string.
fskit::FSData patterned(std::size_t length, bool shareable) {
  std::vector<std::byte> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>(i * 13 % 256);
  if (!shareable) return fskit::FSData(std::string(reinterpret_cast<const char*>(bytes.data()), length));
  auto buffer = memory::SharedMemoryPool::shared().allocate(length);
  std::memcpy(buffer->data(), bytes.data(), length);
  return fskit::FSData(std::move(*buffer), length);
}

// Wraps open, read and write so that a test can block on them in one line. With the default of no
// wanted attributes, neither read nor write asks the server for any.
class ReadWrite : public ServedItems {
protected:
  // A file opened for `modes` with handle 40.
  std::shared_ptr<FileItem> openFile(Modes modes, std::uint64_t node = 5) {
    auto file = lookupFile("f" + std::to_string(node), node);
    // Answers a single OPEN. A test in which the read path opens the file again has to script that
    // second answer itself.
    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(40)), 1);
    runtime::blockingWait(volume->open(file, modes));
    return file;
  }
  Volume::ReadPayload read(const ItemRef& file, std::int64_t offset, std::int64_t length, fskit::FSMutableFileDataBuffer& buffer,
                           FSItemAttribute wanted = {}) {
    return runtime::blockingWait(volume->read(file, offset, length, buffer, passThrough<Volume::ReadPayload>(wanted)));
  }
  Volume::WritePayload write(const ItemRef& file, fskit::FSData contents, std::int64_t offset = 0, FSItemAttribute wanted = {}) {
    return runtime::blockingWait(volume->write(std::move(contents), file, offset, passThrough<Volume::WritePayload>(wanted)));
  }
};

// 3,000,000 bytes make two full pieces of 1,048,576 and a rest of 902,848. The split is the same
// whether or not the server takes reply regions; only the way the data returns differs.
TEST_F(ReadWrite, ALongReadGoesInPiecesOfOneMebibyte) {
  for (std::uint32_t flags : {0u, kReplyBuffers}) {
    SCOPED_TRACE(flags);
    // Answers scripted without a use count stay in force, so those of the first round must go
    // before the server is set up with other flags.
    peer.clearScript();
    serve(flags);
    // Adding the flags gives each round a node of its own, 5 and then 2,097,157, and so a new item
    // that has no handle yet.
    auto file = openFile(Modes::read, 5 + flags);
    // The served file is longer than the read, so no piece comes back short and ends the call
    // early.
    peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(5'000'000));
    fskit::FSMutableFileDataBuffer buffer(3'000'000);
    const auto before = mark();
    EXPECT_EQ(read(file, 0, 3'000'000, buffer).bytesRead, 3'000'000);
    const bool region = flags != 0;
    EXPECT_EQ(readsOf(since(before)), (std::vector<ReadSent>{{0, 1'048'576, region}, {1'048'576, 1'048'576, region},
                                                             {2'097'152, 902'848, region}}));
    EXPECT_TRUE(holdsFile(buffer, 0, 3'000'000));
    for (const auto& request : since(before)) EXPECT_EQ(request.record<fuse::fuse_read_in>().fh, 40u);
  }
}

// The file holds one full piece and 500 bytes. The second READ returns 500 of the 1,048,576 asked
// for, which is taken as the end, so the third piece is never requested and the call reports
// 1,049,076.
TEST_F(ReadWrite, AShortReadEndsTheCall) {
  serve(kReplyBuffers);
  auto file = openFile(Modes::read);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(1'048'576 + 500));
  fskit::FSMutableFileDataBuffer buffer(3'000'000);
  const auto before = mark();
  EXPECT_EQ(read(file, 0, 3'000'000, buffer).bytesRead, 1'049'076);
  EXPECT_EQ(readsOf(since(before)).size(), 2u);
  EXPECT_TRUE(holdsFile(buffer, 0, 1'049'076));
}

TEST_F(ReadWrite, SharedMemoryFromSixtyFourKibibytesOn) {
  serve(kReplyBuffers);
  auto file = openFile(Modes::read);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(kMiB));
  // The limit itself already counts as large: 65,536 bytes lend a region, and one byte fewer comes
  // back in the reply.
  for (std::int64_t length : {65'536, 65'535}) {
    fskit::FSMutableFileDataBuffer buffer(static_cast<std::size_t>(length));
    const auto before = mark();
    EXPECT_EQ(read(file, 100, length, buffer).bytesRead, length);
    EXPECT_EQ(readsOf(since(before)), (std::vector<ReadSent>{{100, static_cast<std::uint32_t>(length), length == 65'536}}));
    EXPECT_TRUE(holdsFile(buffer, 100, static_cast<std::size_t>(length)));
  }
}

TEST_F(ReadWrite, AReadOpensAHandleOfItsOwnThatOutlivesTheHostsClose) {
  serve();
  auto file = lookupFile("never-opened", 5);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(50)), 1);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(10));
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes());
  fskit::FSMutableFileDataBuffer buffer(64);
  const auto before = mark();
  // A read of no bytes returns at once and does not even open the file. The OPEN found below
  // belongs to the second read.
  EXPECT_EQ(read(file, 0, 0, buffer).bytesRead, 0);
  EXPECT_EQ(read(file, 0, 64, buffer).bytesRead, 10);
  auto sent = since(before);
  ASSERT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_OPEN, fuse_opcode::FUSE_READ}));
  EXPECT_EQ(sent[0].record<fuse::fuse_open_in>().flags, 0x0u);
  EXPECT_EQ(sent[1].record<fuse::fuse_read_in>().fh, 50u);

  const auto closing = mark();
  // The close takes away the host's claim on the handle, not the one the read made for itself.
  // Deactivation below clears both, and the single RELEASE is sent then.
  runtime::blockingWait(volume->close(file));
  EXPECT_TRUE(since(closing).empty()) << "the read still holds the handle";
  runtime::blockingWait(volume->deactivateItem(file, Volume::DeactivationReason::deactivate));
  EXPECT_EQ(opcodes(since(closing, 1)), std::vector{fuse_opcode::FUSE_RELEASE});
}

// Handle 40 cannot serve a read, so the read path replaces it, opening for both modes and
// releasing the old handle before the READ goes out. Writes can go on with handle 41.
TEST_F(ReadWrite, AWriteOnlyHandleIsReopenedForReadingAndReleased) {
  serve();
  auto file = openFile(Modes::write);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(41)), 1);
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes());
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(100));
  fskit::FSMutableFileDataBuffer buffer(100);
  const auto before = mark();
  EXPECT_EQ(read(file, 0, 100, buffer).bytesRead, 100);
  auto sent = since(before);
  ASSERT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_OPEN, fuse_opcode::FUSE_RELEASE, fuse_opcode::FUSE_READ}));
  EXPECT_EQ(sent[0].record<fuse::fuse_open_in>().flags, 0x2u) << "O_RDWR: the writer keeps its mode";
  EXPECT_EQ(sent[1].record<fuse::fuse_release_in>().fh, 40u);
  EXPECT_EQ(sent[2].record<fuse::fuse_read_in>().fh, 41u);
}

TEST_F(ReadWrite, AReadAnswerLongerThanAskedIsRefusedAndNeverCopied) {
  for (std::uint32_t flags : {0u, kReplyBuffers}) {
    SCOPED_TRACE(flags);
    peer.clearScript();
    serve(flags);
    auto file = openFile(Modes::read, 5 + flags);
    // The server answers with one byte more than the piece asked for. Both ways of returning data
    // are tried, since in one the server writes to lent memory and in the other the module copies
    // from the reply.
    peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(kMiB, 1));
    // The buffer is larger than asked; nothing may land past the piece.
    fskit::FSMutableFileDataBuffer buffer(65'536 * 2);
    EXPECT_EQ(errnoOf([&] { read(file, 0, 65'536, buffer); }), EIO);
    for (std::size_t i = 65'536; i < buffer.length(); ++i) ASSERT_EQ(buffer.bytes()[i], std::byte{0}) << i;
  }
}

// The first mebibyte has arrived when the connection drops. The call fails as a whole and does not
// report those bytes as a short read, and no third READ is tried.
TEST_F(ReadWrite, AServerThatGoesAwayMidReadFailsTheRead) {
  serve(kReplyBuffers);
  auto file = openFile(Modes::read);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(5'000'000), 1);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::closeConnection(), 1);
  fskit::FSMutableFileDataBuffer buffer(3'000'000);
  EXPECT_ANY_THROW(read(file, 0, 3'000'000, buffer));
  // Counts over the whole record, as no READ was sent before this call.
  EXPECT_EQ(readsOf(peer.requests()).size(), 2u);
}

// The checks come before anything is sent, and the file is already open for both modes, so EINVAL
// can only come from the arguments.
TEST_F(ReadWrite, ImpossibleReadsAndWritesFailBeforeAnyRequest) {
  serve();
  auto file = openFile(Modes::read | Modes::write);
  fskit::FSMutableFileDataBuffer buffer(16);
  // Four bytes from kMax - 3 would end at kMax + 1, which a signed 64-bit offset cannot hold. The
  // range must be refused without computing that sum, as signed overflow is undefined.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::int64_t offset, length;
  };
  for (const auto& c : {Case{"a buffer shorter than asked", 0, 17}, Case{"a negative offset", -1, 4}, Case{"a negative length", 0, -1},
                        Case{"a range past the largest offset", kMax - 3, 4}}) {
    const auto before = mark();
    EXPECT_EQ(errnoOf([&] { read(file, c.offset, c.length, buffer); }), EINVAL) << c.what;
    EXPECT_TRUE(since(before).empty()) << c.what;
  }
  // A write takes its length from its contents, so the cases about the length and the buffer do
  // not arise. The text "abcd" has the 4 bytes the table names.
  for (const auto& c : {Case{"a negative offset", -1, 4}, Case{"a range past the largest offset", kMax - 3, 4}}) {
    const auto before = mark();
    EXPECT_EQ(errnoOf([&] { write(file, fskit::FSData("abcd"), c.offset); }), EINVAL) << c.what;
    EXPECT_TRUE(since(before).empty()) << c.what;
  }
}

// A read opens a handle when it has none, but a write does not: without an earlier open it fails
// with EBADF.
TEST_F(ReadWrite, AWriteNeedsTheHandleOfAnOpen) {
  serve();
  auto file = lookupFile("unopened", 5);
  const auto before = mark();
  EXPECT_EQ(errnoOf([&] { write(file, fskit::FSData("abc")); }), EBADF);
  EXPECT_TRUE(since(before).empty());
  auto opened = openFile(Modes::read, 6);
  const auto empty = mark();
  // An empty write ends before any request and does not try to reopen the file for writing, so a
  // read-only handle is no obstacle.
  EXPECT_EQ(write(opened, fskit::FSData()).bytesWritten, 0) << "a read-only handle is used as it is";
  EXPECT_TRUE(since(empty).empty());
}

// The contents are two mebibytes and 5 bytes, written from offset 7, so the pieces start at 7,
// 1,048,583 and 2,097,159. The last one stays below the shared-memory limit even when the server
// accepts shared payloads.
TEST_F(ReadWrite, ALongWriteGoesInPiecesAndLargeOnesAsSharedMemory) {
  for (std::uint32_t flags : {0u, kPayloadBuffers}) {
    SCOPED_TRACE(flags);
    peer.clearScript();
    serve(flags);
    auto file = openFile(Modes::write, 5 + flags);
    peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite());
    const auto contents = patterned(2 * kMiB + 5, true);
    const auto before = mark();
    EXPECT_EQ(write(file, contents, 7).bytesWritten, 2 * kMiB + 5);
    auto sent = since(before);
    ASSERT_EQ(sent.size(), 3u);
    const std::int64_t sizes[] = {kMiB, kMiB, 5};
    // Position within the contents. The file offset is 7 further on, so the two must not be mixed
    // up when the data is compared.
    std::int64_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto in = sent[i].record<fuse::fuse_write_in>();
      EXPECT_EQ(in.fh, 40u);
      EXPECT_EQ(in.offset, static_cast<std::uint64_t>(7 + at));
      EXPECT_EQ(in.size, static_cast<std::uint32_t>(sizes[i]));
      // Without the server's consent a large piece is copied into the
      // request, which the channel may still send as shared memory.
      if (flags != 0) {
        EXPECT_EQ(sent[i].shared, sizes[i] >= 65'536) << i;
      }
      // The recorded payload begins with the fuse_write_in, and the data follows it, whether or
      // not it came in shared memory.
      ASSERT_EQ(sent[i].payload.size(), sizeof(fuse::fuse_write_in) + static_cast<std::size_t>(sizes[i]));
      EXPECT_EQ(0, std::memcmp(sent[i].payload.data() + sizeof(fuse::fuse_write_in), contents.bytes().data() + at,
                               static_cast<std::size_t>(sizes[i])));
      at += sizes[i];
    }
  }
}

TEST_F(ReadWrite, AShortWriteEndsTheCallAndAnOverclaimIsRefused) {
  serve(kPayloadBuffers);
  auto file = openFile(Modes::write);
  fuse::fuse_write_out partial{};
  // The server takes 4096 of the first mebibyte. The write returns that number and leaves the rest
  // to the host, so neither the remainder of the piece nor the second piece is sent.
  partial.size = 4096;
  peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::record(partial), 1);
  const auto before = mark();
  EXPECT_EQ(write(file, patterned(2 * kMiB, true)).bytesWritten, 4096);
  EXPECT_EQ(since(before).size(), 1u);

  // The server claims one byte more than it was sent. For 10 bytes that is 11; for two mebibytes
  // the first piece is already overclaimed, by 1,048,577 to 1,048,576, and the second is not sent.
  // The one scripted answer covers each call.
  for (std::size_t length : {std::size_t{10}, std::size_t(2 * kMiB)}) {
    peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite(1), 1);
    EXPECT_EQ(errnoOf([&] { write(file, patterned(length, false)); }), EIO) << "never report unsent bytes as written";
  }
}

// The GETATTR follows the data request, so the attributes describe the file after the read or
// write. The write fetches its own and does not reuse those the read has just brought.
TEST_F(ReadWrite, AttributesAreFetchedOnlyWhenWanted) {
  serve();
  auto file = openFile(Modes::read | Modes::write);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(10));
  peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite());
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, 0100644, 10, 30)));
  fskit::FSMutableFileDataBuffer buffer(10);
  auto before = mark();
  read(file, 0, 10, buffer);
  write(file, fskit::FSData("abc"));
  EXPECT_EQ(opcodes(since(before)), (std::vector{fuse_opcode::FUSE_READ, fuse_opcode::FUSE_WRITE}));

  before = mark();
  EXPECT_EQ(read(file, 0, 10, buffer, FSItemAttribute::size).itemAttributes.size(), 10u);
  EXPECT_EQ(write(file, fskit::FSData("abc"), 0, FSItemAttribute::size).itemAttributes.size(), 10u);
  EXPECT_EQ(opcodes(since(before)), (std::vector{fuse_opcode::FUSE_READ, fuse_opcode::FUSE_GETATTR, fuse_opcode::FUSE_WRITE,
                                                 fuse_opcode::FUSE_GETATTR}));
}

// A mebibyte each way through the server's process: the server writes the
// READ's data into the host's buffer itself, and the WRITE's data reaches it
// in shared memory the module never copied.
TEST_F(ReadWrite, AMebibyteEachWayTravelsWithoutACopyInTheModule) {
  serve(kReplyBuffers | kPayloadBuffers);
  auto file = openFile(Modes::read | Modes::write);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(2 * kMiB));
  peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite());
  // The pool that belongs to the connection with the server, which is not the process-wide one
  // that patterned takes its region from.
  auto& pool = volume->channel()->sharedMemoryPool();

  fskit::FSMutableFileDataBuffer buffer(kMiB);
  auto before = mark();
  // Reading the second mebibyte of the file makes a lost offset visible in the contents, on top of
  // the size of the region lent.
  EXPECT_EQ(read(file, kMiB, kMiB, buffer).bytesRead, kMiB);
  auto sent = since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].replyRegion, std::optional<std::size_t>(kMiB)) << "the host's buffer was lent";
  EXPECT_TRUE(holdsFile(buffer, kMiB, kMiB)) << "and holds what the server wrote into it";

  const auto contents = patterned(kMiB, true);
  // Taken once the contents exist, so that the region holding them is not counted against the
  // write.
  const auto created = pool.statistics().regionsCreated;
  before = mark();
  EXPECT_EQ(write(file, contents).bytesWritten, kMiB);
  sent = since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].shared);
  EXPECT_EQ(0, std::memcmp(sent[0].payload.data() + sizeof(fuse::fuse_write_in), contents.bytes().data(), kMiB));
  EXPECT_EQ(pool.statistics().regionsCreated, created) << "no region was made to copy into";
}

// The host gives every read a buffer of its own. Taken from the pool that
// serves the server, it gets the region the last read lent, which both
// processes keep mapped and populated; from any other pool it would need a
// new region for every read, as memory lent to the server is reused only
// for it.
TEST_F(ReadWrite, EachReadsBufferReusesTheRegionTheLastReadLent) {
  serve(kReplyBuffers);
  auto file = openFile(Modes::read);
  peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(kMiB));
  auto& pool = volume->channel()->sharedMemoryPool();
  const auto created = pool.statistics().regionsCreated;
  const auto createdProcessWide = memory::SharedMemoryPool::shared().statistics().regionsCreated;
  // The buffer is made and destroyed within each turn, so its region is back in the pool before
  // the next read asks for one. Moving it out of the loop would leave nothing to reuse.
  for (int i = 0; i < 10; ++i) {
    fskit::FSMutableFileDataBuffer buffer(kMiB);
    ASSERT_EQ(read(file, 0, kMiB, buffer).bytesRead, kMiB);
    ASSERT_TRUE(holdsFile(buffer, 0, kMiB));
  }
  // The first turn makes the one region and the other nine take it up again.
  EXPECT_EQ(pool.statistics().regionsCreated - created, 1u);
  // The process-wide pool made no region either, so the buffers were not quietly served from
  // there.
  EXPECT_EQ(memory::SharedMemoryPool::shared().statistics().regionsCreated, createdProcessWide);
}

}  // namespace
}  // namespace quarn::fsmodule
