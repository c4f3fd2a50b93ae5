// The scripted FUSE peer itself, driven through a real channel: answers by
// script, the record of requests, the lookup ledger, and the hostile
// behaviours later tests rely on.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsmodule/channel/channel.h"
#include "fsmodule/channel/xpc_transport.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"
#include "tests/fuse_peer/fuse_peer.h"

namespace quarn::testing {
namespace {

using fuse::fuse_opcode;
using channel::BodySegment;
using channel::Request;

// Opens the channel to the peer on construction and closes it on destruction. Each test declares
// it after its peer, so the channel closes while the peer still exists.
struct Connected {
  explicit Connected(const FusePeer& peer)
      : channel(std::make_unique<channel::XPCTransport>(peer.endpoint())) {
    runtime::blockingWait(channel.open());
  }
  ~Connected() {
    // Destructors are noexcept by default, so an exception that escaped from close() would end the
    // whole test program.
    try {
      runtime::blockingWait(channel.close());
    } catch (const std::exception&) {
      // Already closed by the test.
    }
  }
  channel::Channel channel;
};

// Has no body segments, so it goes out as a bare FUSE header; the uid 501 and gid 20 are what the
// first test looks for in the record.
Request plain(fuse_opcode opcode, std::uint64_t node = 1) { return Request(node, opcode, 501, 20, 0, nullptr, {}); }

// The errno a request ends with, 0 for an answer.
int outcome(channel::Channel& channel, const Request& request) {
  // Only system::Errno becomes a return value; another exception passes through and fails the
  // test. The answer's body is dropped.
  try {
    channel.processAndWait(request);
    return 0;
  } catch (const system::Errno& error) {
    return error.value();
  }
}

TEST(FusePeer, AnswersByTheFirstRuleWithUsesLeftAndRecordsEveryRequest) {
  FusePeer peer;
  fuse::fuse_attr_out attributes{};
  attributes.attr.ino = 7;
  // Good for one use, so the second GETATTR falls through to the EACCES rule below.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attributes), 1);
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::error(EACCES));
  // The node filter comes after the use count, so `always` has to be spelled out to limit the rule
  // to node 9.
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::error(EPERM), FusePeer::always, 9);
  Connected connected(peer);

  auto first = connected.channel.processAndWait(plain(fuse_opcode::FUSE_GETATTR, 7));
  EXPECT_EQ(std::move(first).consumeAs<fuse::fuse_attr_out>([](auto out) { return out.attr.ino; }), 7u);
  EXPECT_EQ(outcome(connected.channel, plain(fuse_opcode::FUSE_GETATTR, 7)), EACCES);
  EXPECT_EQ(outcome(connected.channel, plain(fuse_opcode::FUSE_OPEN, 9)), EPERM);
  EXPECT_EQ(outcome(connected.channel, plain(fuse_opcode::FUSE_OPEN, 8)), ENOSYS);  // no rule for node 8

  // No rule covers WRITE, yet the request must still be recorded, with both body segments.
  Request write(3, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                {BodySegment::managed<fuse::fuse_write_in>([](auto& in) { in.size = 4; }), BodySegment::managedCopy("data")});
  EXPECT_EQ(outcome(connected.channel, write), ENOSYS);

  auto requests = peer.requests();
  // Two GETATTR, two OPEN and one WRITE: refused and unmatched requests count as well.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].opcode(), fuse_opcode::FUSE_GETATTR);
  EXPECT_EQ(requests[0].header.nodeid, 7u);
  EXPECT_EQ(requests[0].header.uid, 501u);
  EXPECT_EQ(requests[0].header.gid, 20u);
  // The length includes the header itself, 40 bytes, and nothing follows it here.
  EXPECT_EQ(requests[0].header.len, 40u);
  EXPECT_EQ(requests[4].record<fuse::fuse_write_in>().size, 4u);
  // The payload leaves the header out and joins the segments: the write record, then the 4 bytes
  // of "data".
  EXPECT_EQ(requests[4].payload.size(), sizeof(fuse::fuse_write_in) + 4);
  EXPECT_FALSE(requests[4].replyRegion);
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_OPEN).size(), 2u);
}

TEST(FusePeer, TheLedgerCountsNamedNodesAndWhatForgetsGiveBack) {
  FusePeer peer;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(5)), 2);
  peer.on(fuse_opcode::FUSE_MKDIR, FuseAnswer::record(FusePeer::entry(6, 0, 040755)));
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::error(ENOENT));
  Connected connected(peer);
  // The first two lookups each name node 5; the third finds that rule used up and gets ENOENT,
  // which names no node. With the MKDIR that makes 2 for node 5 and 1 for node 6.
  for (auto opcode : {fuse_opcode::FUSE_LOOKUP, fuse_opcode::FUSE_LOOKUP, fuse_opcode::FUSE_LOOKUP,
                      fuse_opcode::FUSE_MKDIR}) {
    outcome(connected.channel, plain(opcode));
  }
  EXPECT_EQ(peer.ledger().nodes, (std::map<std::uint64_t, std::int64_t>{{5, 2}, {6, 1}}));

  Request forget(5, fuse_opcode::FUSE_FORGET, 0, 0, 0, nullptr,
                 {BodySegment::managed<fuse::fuse_forget_in>([](auto& in) { in.nlookup = 1; })});
  // FUSE sends no reply to a forget, so this only sends; processAndWait would wait for an answer
  // that does not come.
  runtime::blockingWait(connected.channel.send(forget));
  // The count of 2 has to match the number of fuse_forget_one records that follow.
  Request batch(0, fuse_opcode::FUSE_BATCH_FORGET, 0, 0, 0, nullptr,
                {BodySegment::managed<fuse::fuse_batch_forget_in>([](auto& in) { in.count = 2; }),
                 BodySegment::managed<fuse::fuse_forget_one>([](auto& one) { one.nodeid = 6, one.nlookup = 1; }),
                 BodySegment::managed<fuse::fuse_forget_one>([](auto& one) { one.nodeid = 9, one.nlookup = 3; })});
  runtime::blockingWait(connected.channel.send(batch));
  // Four answered requests and two forgets. With no reply to wait for, the ledger could otherwise
  // be read before the forgets are counted.
  peer.awaitRequests(6);

  auto ledger = peer.ledger();
  // Node 5 goes from 2 to 1, and node 6 reaches 0 and drops out. Node 9 was never named, so its
  // forget is an anomaly and not a negative count.
  EXPECT_EQ(ledger.nodes, (std::map<std::uint64_t, std::int64_t>{{5, 1}}));
  ASSERT_EQ(ledger.anomalies.size(), 1u);
  EXPECT_EQ(ledger.anomalies[0], "FORGET of 3 lookups for node 9, which holds 0");
}

TEST(FusePeer, SpoiledAnswersReachTheChannelAsSent) {
  struct Case {
    Malformation how;
    int expected;  // what the request ends with
  };
  // A duplicate still leaves the request with a valid answer, hence 0. FUSE replies carry errors
  // as negative numbers, so a positive one is malformed.
  const std::vector<Case> cases = {
      {Malformation::shortHeader, EIO},  {Malformation::lyingLength, EIO}, {Malformation::notData, EIO},
      {Malformation::noBody, EIO},       {Malformation::positiveError, EIO}, {Malformation::duplicate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    // A new peer and channel for each case, so one spoiled answer cannot affect the next.
    FusePeer peer;
    peer.on(fuse_opcode::FUSE_STATFS, FuseAnswer::malformed(c.how, FuseAnswer::record(FusePeer::statfs())));
    Connected connected(peer);
    EXPECT_EQ(outcome(connected.channel, Request::statfs()), c.expected);
  }
}

TEST(FusePeer, HangsAnswersAnotherRequestAndDiesOrClosesOnCue) {
  FusePeer peer;
  peer.on(fuse_opcode::FUSE_FSYNC, FuseAnswer::hang());
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::malformed(Malformation::wrongUnique));
  peer.on(fuse_opcode::FUSE_STATFS, FuseAnswer::record(FusePeer::statfs()));
  peer.on(fuse_opcode::FUSE_DESTROY, FuseAnswer::die());
  Connected connected(peer);
  // start() hands back a pending result, where processAndWait would block on a request that is
  // never answered.
  auto hanging = runtime::blockingWait(connected.channel.start(plain(fuse_opcode::FUSE_FSYNC)));
  auto misdirected = runtime::blockingWait(connected.channel.start(plain(fuse_opcode::FUSE_GETATTR)));
  EXPECT_EQ(outcome(connected.channel, Request::statfs()), 0);
  // STATFS was answered and has left the count; FSYNC and GETATTR remain.
  EXPECT_EQ(connected.channel.pendingCount(), 2u);  // neither got its answer
  EXPECT_EQ(outcome(connected.channel, Request::destroy()), ENODEV);
  // These come after DESTROY on purpose: the peer's death is what fails both pending requests, and
  // before it get() would have nothing to return.
  EXPECT_THROW(hanging.get(), system::Errno);
  EXPECT_THROW(misdirected.get(), system::Errno);

  // The first peer is dead by now, so the closing case needs its own; the channel reports both
  // endings as ENODEV.
  FusePeer closing;
  closing.on(fuse_opcode::FUSE_DESTROY, FuseAnswer::closeConnection());
  Connected again(closing);
  EXPECT_EQ(outcome(again.channel, Request::destroy()), ENODEV);
}

}  // namespace
}  // namespace quarn::testing
