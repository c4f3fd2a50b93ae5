/*
 * Pins the sizes and byte layout of two kinds of wire record: an init request as Request lays it
 * out, and directory entries whose length depends on the name.
 */
#include <gtest/gtest.h>

#include "fsmodule/channel/fuse_records.h"
#include "fsmodule/channel/request.h"
#include "fsmodule/channel/tests/test_bytes.h"

namespace quarn::channel {
namespace {

using namespace quarn::fuse;

TEST(FuseRecords, InitRequestIsExactly56Bytes) {
  Request init(0, fuse_opcode::FUSE_INIT, 0, 0, 0, nullptr,
               {BodySegment::managed<fuse_init_in>([](fuse_init_in& in) {
                 in.major = kKernelVersion;
                 in.minor = kKernelMinorVersion;
                 in.max_readahead = kInitMaxReadahead;
                 in.flags = FUSEInitFlags::requested;
               })});
  auto bytes = testing::bytesOf(init.body());
  ASSERT_EQ(bytes.size(), 56u);
  ASSERT_EQ(init.body().regions().size(), 1u);
  auto header = init.body().value<fuse_in_header>(0);
  EXPECT_EQ(header.len, 56u);
  EXPECT_EQ(header.opcode, 26u);
  EXPECT_EQ(header.nodeid, 0u);
  EXPECT_EQ(header.unique, init.unique());
  // Offset 40 skips the header, which leaves 16 of the 56 bytes: the four fields set above, in
  // that order, least significant byte first.
  const unsigned char expected[] = {0x07, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0xa0, 0x67};
  EXPECT_EQ(std::memcmp(bytes.data() + 40, expected, 16), 0);
}

TEST(FuseRecords, DirectoryRecordsArePaddedToEightBytes) {
  // The fixed part takes 24 bytes: 24 + 5 = 29 rounds up to 32, 24 + 8 is already 32, and 24 + 9 =
  // 33 needs 40.
  EXPECT_EQ(fuseDirentSize(5), 32u);
  EXPECT_EQ(fuseDirentSize(8), 32u);
  EXPECT_EQ(fuseDirentSize(9), 40u);
}

}  // namespace
}  // namespace quarn::channel
