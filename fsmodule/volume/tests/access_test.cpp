// The access check: the host's action bits as the FUSE ACCESS mask, and the
// server's answers as granted, denied or a failure.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSAccessMask;

// Passed to serve() as the server's flags; with it set, the requests below are expected to carry
// the extended column.
constexpr std::uint32_t kExtendedAccess = 1u << 23;

// One request and the mask expected in each mode. The extended mask is the classic one plus the
// host's bits 0x2 to 0x2000 moved up by eight: 0x10 gives classic 2 and extended 2 | 0x1000 =
// 0x1002. Bits outside that range add nothing, so 0x1 gives 0 in both columns.
struct MaskCase {
  std::uint32_t requested;
  std::uint32_t classic;   // without the extended checks
  std::uint32_t extended;  // with them
};

// Take ownership alone maps to no classic bit: without the extended
// checks the request is a plain existence test.
const MaskCase kMasks[] = {
    {0x2, 4, 0x204},
    {0x10, 2, 0x1002},
    {0x40 | 0x2000, 2, 2 | 0x4000 | 0x200000},
    {0x1, 0, 0},
    {0x2000, 0, 0x200000},
    {0x8, 1, 0x801},
    {0x80 | 0x200 | 0x800, 4, 4 | 0x8000 | 0x20000 | 0x80000},
    {0x4 | 0x20 | 0x100 | 0x400 | 0x1000, 2, 2 | 0x400 | 0x2000 | 0x10000 | 0x40000 | 0x100000},
    {0x3ffe, 7, 7 | 0x3ffe00},
    {0xffff'c001, 0, 0},
};

TEST(AccessMask, TheHostsBitsAsTheFuseMask) {
  for (const auto& c : kMasks) {
    EXPECT_EQ(Volume::fuseAccessMask(FSAccessMask(c.requested), false), c.classic) << std::hex << c.requested;
    EXPECT_EQ(Volume::fuseAccessMask(FSAccessMask(c.requested), true), c.extended) << std::hex << c.requested;
  }
}

// Runs the whole table over a served volume, once without and once with the flag. The node number
// includes the flag, so the two rounds expect different nodes in the header.
TEST_F(ServedItems, TheAccessRequestCarriesTheMaskTheServerAgreedTo) {
  for (std::uint32_t flags : {0u, kExtendedAccess}) {
    SCOPED_TRACE(flags);
    peer.clearScript();
    serve(flags);
    auto file = lookupFile("doc", 5 + flags);
    peer.on(fuse_opcode::FUSE_ACCESS, FuseAnswer::bytes());
    for (const auto& c : kMasks) {
      // Marks the traffic so far, so that only this check's request is looked at.
      const auto before = mark();
      EXPECT_TRUE(runtime::blockingWait(volume->checkAccess(file, FSAccessMask(c.requested), passThrough<bool>())));
      auto sent = since(before);
      // Stops the test before sent[0] is touched if nothing was sent. Rows whose mask is 0 must
      // also reach the server exactly once.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header.nodeid, 5u + flags);
      EXPECT_EQ(sent[0].record<fuse::fuse_access_in>().mask, flags ? c.extended : c.classic) << std::hex << c.requested;
    }
  }
}

// EACCES, EROFS and ETXTBSY must come back as a plain false, without an exception. EPERM is not
// among these denials and stays an error, and ENOSYS must arrive as ENOTSUP.
TEST_F(ServedItems, DenialsAreAnswersAndOtherFailuresAreNot) {
  serve();
  auto file = lookupFile("doc", 5);
  struct Case {
    const char* what;
    FuseAnswer answer;
    int error;  // 0: an answer
    bool granted;
  };
  std::vector<Case> cases;
  cases.push_back({"success", FuseAnswer::bytes(), 0, true});
  cases.push_back({"EACCES", FuseAnswer::error(EACCES), 0, false});
  cases.push_back({"EROFS", FuseAnswer::error(EROFS), 0, false});
  cases.push_back({"ETXTBSY", FuseAnswer::error(ETXTBSY), 0, false});
  cases.push_back({"ENOSYS", FuseAnswer::error(ENOSYS), ENOTSUP, false});
  cases.push_back({"EPERM", FuseAnswer::error(EPERM), EPERM, false});
  // Kept last because it ends the connection that the other cases need.
  cases.push_back({"a connection the server closes: the channel says ENODEV", FuseAnswer::closeConnection(), ENODEV, false});
  for (auto& c : cases) {
    peer.on(fuse_opcode::FUSE_ACCESS, c.answer, 1);
    // Stays false when the check throws, which is why the error cases expect granted to be false.
    bool granted = false;
    EXPECT_EQ(errnoOf([&] {
                granted = runtime::blockingWait(volume->checkAccess(file, FSAccessMask::readData, passThrough<bool>()));
              }),
              c.error)
        << c.what;
    EXPECT_EQ(granted, c.granted) << c.what;
  }
}

}  // namespace
}  // namespace quarn::fsmodule
