// The undo list of an operation against a real server: what each action
// gives back, in which order, once, also when the operation was cancelled
// or an action fails; the server's lookup ledger balances after each test.

#include <gtest/gtest.h>

#include "foundation/async_future.h"
#include "fsmodule/volume/compensation.h"
#include "fsmodule/volume/tests/served_volume.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fuse::fuse_opcode;
using Action = Compensation::Action;

// Tests build a Compensation by hand, run it against the served volume and read the outcome from
// the requests the peer recorded.
class CompensationTest : public ServedVolume {
protected:
  void SetUp() override { volume = servedDeviceVolume(); }

  // The server hands out one lookup of `node`, as a LOOKUP reply does.
  void lookUpOnServer(std::uint64_t node) {
    peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(node)), 1);
    // The request goes straight through the channel, past the volume's own lookup. The server has
    // then handed out a lookup that the item store knows nothing about, which is the state an
    // operation is in between a reply and taking it over.
    auto channel = volume->requireChannel();
    channel::RequestBody body;
    body.push_back(nameSegment(fskit::FSFileName::withString("name")));
    channel->processAndWait(volume->makeRequest(*channel, 1, fuse_opcode::FUSE_LOOKUP, body));
  }
  ItemRef storeItem(std::uint64_t node) {
    // Gets the store's item for the node and counts one lookup for it, so a call should be paired
    // with one lookUpOnServer for the same node.
    return volume->itemStore.get(NodeIdentifier{node, 0}, fskit::FSItemType::file, [](ItemRef&) {}).item;
  }
  void run(Compensation& compensation) { runtime::blockingWait(compensation.run(*volume)); }
  // The FORGETs sent so far, as (node, nlookup).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> forgets(std::size_t atLeastRequests) {
    // A FORGET has no reply, so it may reach the peer after run has returned; reading at once
    // could miss it. The number is not one of FORGETs alone: a caller expecting a single FORGET
    // waits for four requests.
    peer.awaitRequests(atLeastRequests);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
    for (const auto& forget : peer.requests(fuse_opcode::FUSE_FORGET)) {
      sent.emplace_back(forget.header.nodeid, forget.record<fuse::fuse_forget_in>().nlookup);
    }
    return sent;
  }
  // Names a bare node with generation 0, for a lookup that no stored item accounts for yet.
  static Action forgetNode(std::uint64_t node) {
    return Compensation::ForgetLookup{NodeIdentifier{node, 0}};
  }

  std::shared_ptr<Volume> volume;
};

TEST_F(CompensationTest, ANodeActionForgetsOneLookupAndNothingForTheRootOrNodeZero) {
  lookUpOnServer(5);
  Compensation compensation;
  compensation.push(forgetNode(5));
  // The root's lookups are not counted and node 0 stands for no node, so a FORGET for either would
  // upset the server's ledger. The skipped actions still leave the list, as the pending count
  // shows.
  compensation.push(forgetNode(1));
  compensation.push(forgetNode(0));
  run(compensation);
  EXPECT_EQ(forgets(4), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 1}}));
  EXPECT_EQ(compensation.pendingCount(), 0u);
}

TEST_F(CompensationTest, AnItemActionGivesBackWhatTheStoreGaveUpAndNothingForAReplacedItem) {
  lookUpOnServer(6);
  Compensation compensation;
  // The undo is pushed while only the node is known. Once the store counts the lookup, the same
  // slot is switched to the item, so that running it lowers the store's count as well.
  auto token = compensation.push(forgetNode(6));
  auto item = storeItem(6);  // the store took the lookup over
  compensation.replace(token, Compensation::ForgetLookup{item});

  lookUpOnServer(7);
  auto replaced = storeItem(7);
  compensation.push(Compensation::ForgetLookup{replaced});
  // The host reclaims the item, and a new lookup makes another object.
  const auto all = volume->itemStore.forget(*replaced, Item::Store::LookupCount::allLookups());
  runtime::blockingWait(volume->forget(replaced->nodeID, all));
  lookUpOnServer(7);
  auto current = storeItem(7);
  ASSERT_NE(current, replaced);

  // The action for the replaced object must do nothing, because the store now holds another object
  // for node 7. If it went by node number, it would take away the current item's lookup: the count
  // would drop to 0 and a second {7, 1} would be sent. The one {7, 1} expected comes from the
  // reclaim above.
  run(compensation);
  EXPECT_EQ(volume->itemStore.lookupCount(NodeIdentifier{6, 0}), 0);
  EXPECT_EQ(volume->itemStore.lookupCount(NodeIdentifier{7, 0}), 1);
  EXPECT_EQ(forgets(7), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 1}, {6, 1}}));
}

TEST_F(CompensationTest, ActionsRunLastFirstAndOnlyOnceAndCancelledSlotsNotAtAll) {
  std::vector<std::string> ran;
  // The action keeps its own copy of the name but refers to the vector, which must outlive the
  // runs.
  auto note = [&ran](std::string name) -> Action {
    return Compensation::Operation{[&ran, name]() -> runtime::Async<void> {
      ran.push_back(name);
      co_return;
    }};
  };
  Compensation compensation;
  compensation.push(note("first"));
  auto cancelled = compensation.push(note("cancelled"));
  auto replaced = compensation.push(note("before replacing"));
  compensation.push(note("last"));
  // Cancelling a slot does not shift those after it: the token of the third slot still works for
  // replace, and the replacement runs in that slot's turn.
  compensation.cancel(cancelled);
  compensation.replace(replaced, note("replaced"));
  run(compensation);
  // The first run used the actions up, so the second adds nothing to the record.
  run(compensation);
  EXPECT_EQ(ran, (std::vector<std::string>{"last", "replaced", "first"}));
}

TEST_F(CompensationTest, AFailingActionIsLoggedAndTheOthersStillRun) {
  log::ScopedCapture capture;
  lookUpOnServer(10);
  lookUpOnServer(11);
  Compensation compensation;
  compensation.push(forgetNode(10));
  // The co_return is never reached but makes the lambda a coroutine, so the exception arrives
  // through the awaited Async. The failing action sits between the two forgets: node 11 is given
  // back before it, and node 10 after it only if the run carries on.
  compensation.push(Compensation::Operation{[]() -> runtime::Async<void> {
    throw system::Errno(EIO);
    co_return;
  }});
  compensation.push(forgetNode(11));
  run(compensation);
  EXPECT_EQ(forgets(5), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{11, 1}, {10, 1}}));
  EXPECT_TRUE(capture->contains("Failed to run compensation: EIO (5): Input/output error"));
}

TEST_F(CompensationTest, ACancelledOperationStillUndoesEverythingInFull) {
  lookUpOnServer(12);
  lookUpOnServer(13);
  std::atomic<bool> stepFinished{false};
  // The gate holds the operation before its undo until the test has cancelled it.
  auto [gate, open] = foundation::AsyncFuture<void>::makeFuture();
  auto operation = runtime::spawn([&, gate = gate]() -> runtime::Async<void> {
    Compensation compensation;
    compensation.push(forgetNode(12));
    compensation.push(Compensation::Operation{[&stepFinished]() -> runtime::Async<void> {
      // This would throw if the step saw the task's cancellation. The flag set after it proves
      // that run keeps the cancellation away from its actions.
      runtime::checkCancellation();  // an undo step that minds cancellation
      stepFinished = true;
      co_return;
    }});
    compensation.push(forgetNode(13));
    runtime::Async<void> waiting = gate->wait();
    co_await std::move(waiting);
    runtime::Async<void> undoing = compensation.run(*volume);
    co_await std::move(undoing);
  });
  // Cancelling must come before opening the gate. The other way round, the undo could finish first
  // and the test would show nothing about cancelled operations.
  operation.cancel();
  open.resolve();
  runtime::blockingWait(operation.value());
  EXPECT_TRUE(stepFinished);
  EXPECT_EQ(forgets(5), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{13, 1}, {12, 1}}));
}

TEST_F(CompensationTest, AHandleActionReleasesItAndFailuresAreLoggedOnly) {
  log::ScopedCapture capture;
  auto handle = std::make_shared<const Item::FileHandle>(42, 0x202, fskit::FSVolumeOpenModes::write,
                                                         Item::FileHandle::Options());
  // One answer for two RELEASEs: actions run last first, so node 14 takes it and node 12 gets the
  // ENOSYS with which the peer meets an unscripted request.
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes(), 1);
  Compensation compensation;
  compensation.push(Compensation::CloseFileHandle{handle, NodeIdentifier{12, 3}});
  compensation.push(Compensation::CloseFileHandle{handle, NodeIdentifier{14, 0}});  // runs first, gets the answer
  run(compensation);
  auto releases = peer.requests(fuse_opcode::FUSE_RELEASE);
  ASSERT_EQ(releases.size(), 2u);
  // The second RELEASE was the refused one, yet it carried the handle's own number and flags in
  // full.
  EXPECT_EQ(releases[1].header.nodeid, 12u);
  const auto in = releases[1].record<fuse::fuse_release_in>();
  EXPECT_EQ(in.fh, 42u);
  EXPECT_EQ(in.flags, 0x202u);
  EXPECT_EQ(in.release_flags, 0u);
  EXPECT_EQ(in.lock_owner, 0u);
  EXPECT_TRUE(capture->contains("Failed to close file handle: ENOSYS (38): Function not implemented"));

  // Without a channel nothing can be sent: each action logs its node.
  auto unserved = makeDeviceVolume(UUID::random());
  Compensation orphaned;
  orphaned.push(Compensation::CloseFileHandle{handle, NodeIdentifier{12, 3}});
  orphaned.push(forgetNode(5));
  // The run returns normally even though neither action could send anything; the failures go to
  // the log, each with node and generation, as in 12@3.
  runtime::blockingWait(orphaned.run(*unserved));
  EXPECT_TRUE(capture->contains("Failed to forget node 5@0: ENXIO (6): No such device or address"));
  EXPECT_TRUE(capture->contains("Failed to close file handle for node 12@3: ENXIO (6): No such device or address"));
}

TEST(CompensationDeathTest, ATokenOfNoCurrentSlotStopsTheProcess) {
  // A token outside the list is a programming error, so the process stops instead of throwing. An
  // empty list has no slot 0. The pattern includes the 68, so it has to be updated if that part of
  // the message changes.
  EXPECT_DEATH(
      {
        Compensation compensation;
        compensation.cancel(Compensation::Token{0});
      },
      "QNFSModuleLocal/Volume\\+Compensation:68: Fatal error: Invalid compensation token");
}

}  // namespace
}  // namespace quarn::fsmodule
