// Two renames in opposite directions between two directories, run at the
// same time again and again: each names both directories and its own item,
// in opposite orders, so locks taken in the order given would deadlock.
// Every reply must come (each waited for ten seconds at most).

#include "fsmodule/adapters/tests/adapter_fixture.h"

namespace quarn::fsmodule::adapters::testing {
namespace {

using fskit::FSFileName;
using fskit::FSItemRef;


TEST_F(AdapterTest, RenamesInOppositeDirectionsNeverDeadlock) {
  auto volume = served<GoldenGateVolume>();
  const std::uint64_t a = 2, b = 3, x = 4, y = 5;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(a, 0, kDirectoryMode)), 1, 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(b, 0, kDirectoryMode)), 1, 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(x)), 1, a);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(y)), 1, b);
  peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::bytes());

  auto root = call<std::shared_ptr<fskit::FSActivateResult>>(
                  [&](auto reply) { volume->activateVolume({}, std::move(reply)); })
                  .value()
                  ->rootItem;
  auto lookup = [&](FSItemRef directory, const char* name) {
    auto found = call<std::shared_ptr<fskit::FSLookupItemResult>>([&](auto reply) {
      volume->lookupItem(FSFileName::withString(name), directory, kCaller, std::move(reply));
    });
    if (found.error) std::rethrow_exception(found.error);
    return found.value()->foundItem;
  };
  const FSItemRef dirA = lookup(root, "a"), dirB = lookup(root, "b");
  const FSItemRef itemX = lookup(dirA, "x"), itemY = lookup(dirB, "y");

  const auto name = [](const char* text) { return FSFileName::withString(text); };
  for (int run = 0; run < 1000; ++run) {
    auto there = begin<std::shared_ptr<fskit::FSRenameItemResult>>([&](auto reply) {
      volume->renameItem(itemX, dirA, name("x"), name("x"), dirB, nullptr, kCaller, std::move(reply));
    });
    auto back = begin<std::shared_ptr<fskit::FSRenameItemResult>>([&](auto reply) {
      volume->renameItem(itemY, dirB, name("y"), name("y"), dirA, nullptr, kCaller, std::move(reply));
    });
    auto first = there.wait();
    auto second = back.wait();
    ASSERT_FALSE(first.error || second.error) << "run " << run;
  }
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_RENAME).size(), 2000u);
}

}  // namespace
}  // namespace quarn::fsmodule::adapters::testing
