/*
 * Exercises the read cursor that replies and notifications keep over a body made of several
 * regions. Bodies hold counting bytes, so a value read back tells which offsets it came from. The
 * cases cover whole-record and partial reads, failed reads that must leave the cursor alone,
 * records that cross a region border, and negative counts, which end the process.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "fsmodule/channel/message.h"
#include "fsmodule/channel/tests/test_bytes.h"

namespace quarn::channel {
namespace {

using namespace quarn::fuse;
using testing::patternRegion;

// The seed advances by each region's size, so the count runs on across borders: byte i of the
// whole body is i mod 256, however it is split.
Reply replyOf(std::initializer_list<std::size_t> regionSizes) {
  DiscontiguousData body;
  unsigned seed = 0;
  for (auto size : regionSizes) {
    body.append(patternRegion(size, seed));
    seed += static_cast<unsigned>(size);
  }
  return Reply(5, std::move(body));
}

TEST(Reply, ConsumesOneRecordOrFailsWithoutCallingTheBody) {
  auto full = replyOf({144});
  bool called = false;
  auto nodeid = std::move(full).consumeAs<fuse_entry_out>([&](const fuse_entry_out& entry) {
    called = true;
    return entry.nodeid;
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(nodeid, 0x0706050403020100u);
  EXPECT_EQ(full.count(), 0);  // ended

  // One byte less than the 144 the record needs, so the size check must fail before the callback
  // runs.
  auto shortReply = replyOf({143});
  called = false;
  EXPECT_THROW(std::move(shortReply).consumeAs<fuse_entry_out>([&](const fuse_entry_out&) { called = true; }),
               ConsumableError);
  EXPECT_FALSE(called);
}

TEST(Reply, CursorMovesOnlyOnSuccess) {
  auto reply = replyOf({8});
  reply.consumePartAs<fuse_write_out>([](const fuse_write_out&) {});
  EXPECT_EQ(reply.unconsumedCount(), 0);
  // At the end of the body one more byte is an error, while a request for zero bytes still
  // succeeds.
  EXPECT_THROW(reply.consumePart(1), ConsumableError);
  EXPECT_NO_THROW(reply.consumePart(0));

  auto again = replyOf({4, 4});
  // The bytes are there, but the callback throws; the cursor must stay at 0 so that the same bytes
  // can be read again.
  EXPECT_THROW(again.consumePart(3, [](ByteView) -> int { throw std::runtime_error("look only"); }),
               std::runtime_error);
  EXPECT_EQ(again.consumedCount(), 0);
  auto first = again.consumePart(3, [](ByteView bytes) { return bytes[2]; });
  EXPECT_EQ(first, std::byte{2});
  EXPECT_EQ(again.consumedCount(), 3);
  again.consumePart(0, [](ByteView bytes) { EXPECT_EQ(bytes.data(), nullptr); });

  // A position beyond the 8 bytes leaves nothing unread rather than a negative count.
  again.setConsumedCount(100);
  EXPECT_EQ(again.unconsumedCount(), 0);
  again.reset();
  EXPECT_EQ(again.unconsumedCount(), 8);
}

TEST(Reply, RecordSplitBetweenRegionsIsReadThroughACopy) {
  // The border at byte 10 cuts through the 8-byte field at offset 8, so no single region holds the
  // whole 24-byte record.
  auto reply = replyOf({10, 14});
  reply.consumePartAs<fuse_dirent>([](const fuse_dirent& dirent) {
    EXPECT_EQ(dirent.ino, 0x0706050403020100u);
    EXPECT_EQ(dirent.namelen, 0x13121110u);
    EXPECT_EQ(dirent.type, 0x17161514u);
  });
}

TEST(Reply, ConsumeBodyHandsAllUnreadBytes) {
  auto empty = replyOf({});
  std::move(empty).consumeBody([](ByteView bytes) { EXPECT_EQ(bytes.size(), 0u); });
  auto reply = replyOf({6, 6});
  // Two of the 12 bytes are gone, so the callback gets the other 10 as one view across both
  // regions, starting at value 2.
  reply.consumePart(2);
  auto size = std::move(reply).consumeBody([](ByteView bytes) {
    EXPECT_EQ(bytes[0], std::byte{2});
    return bytes.size();
  });
  EXPECT_EQ(size, 10u);
}

TEST(MessageDeathTest, NegativeByteCountsStop) {
  auto reply = replyOf({8});
  // The pattern includes the printed location, which tells the two overloads apart. Each statement
  // dies in a child process, so the parent's reply is unchanged for the second.
  EXPECT_DEATH(reply.consumePart(-1), "QNChannel/Message:34: Fatal error\n");
  EXPECT_DEATH(reply.consumePart(-1, [](ByteView) {}), "QNChannel/Message:48: Fatal error\n");
}

TEST(Notification, IsCopyableAndConsumable) {
  Notification note(fuse_notify_code(2), DiscontiguousData{patternRegion(4)});
  // The copy has its own cursor: reading it to the end leaves the original's 4 bytes unread.
  auto copy = note;
  copy.consumePart(4);
  EXPECT_EQ(note.unconsumedCount(), 4);
  EXPECT_EQ(copy.unconsumedCount(), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(copy.type()), 2u);
}

}  // namespace
}  // namespace quarn::channel
