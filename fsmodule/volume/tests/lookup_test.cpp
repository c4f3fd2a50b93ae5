// Lookup, symbolic-link reads, reclaim and forget against the scripted FUSE
// server. Its ledger of handed-out lookups must equal the item store's
// counts after every test (served_volume.h checks that).

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSItemAttribute;

// One FUSE_FORGET as the server received it: the node comes from the request header and the count
// from its body. The defaulted equality lets whole vectors be compared in one expectation, and the
// stream operator below makes a mismatch readable.
struct ForgetSent {
  std::uint64_t node;
  std::uint64_t lookups;
  friend bool operator==(const ForgetSent&, const ForgetSent&) = default;
};
std::ostream& operator<<(std::ostream& out, const ForgetSent& f) { return out << "FORGET(" << f.node << ", " << f.lookups << ")"; }

// Keeps the order of arrival and drops requests with other opcodes, so comparing the result fixes
// the number, order and counts of the FORGETs but says nothing about what else was sent.
std::vector<ForgetSent> forgets(const std::vector<RecordedRequest>& requests) {
  std::vector<ForgetSent> result;
  for (const auto& request : requests) {
    // The opcode has to be tested first, because the body can be read as a fuse_forget_in only
    // when the request is a FORGET.
    if (request.opcode() == fuse_opcode::FUSE_FORGET)
      result.push_back({request.header.nodeid, request.record<fuse::fuse_forget_in>().nlookup});
  }
  return result;
}

// Both lookups name node 5, so they yield one item whose count rises to 2. The reclaim returns the
// whole count in a single FORGET(5, 2), not one FORGET per lookup.
TEST_F(ServedItems, TwoLookupsThenReclaimGiveBackBothInOneForget) {
  serve();
  log::ScopedCapture capture;
  auto first = lookupFile("doc", 5);
  auto second = lookupFile("doc", 5);
  EXPECT_EQ(first, second);
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 2);
  expectLedgerMatchesStores();

  // The mark is set after the lookups, so only the reclaim's traffic is seen. FUSE sends no reply
  // to a FORGET, so the reclaim can return before the server has it; the 1 passed to since is the
  // number of requests expected.
  const auto before = mark();
  runtime::blockingWait(volume->reclaimItem(first));
  EXPECT_EQ(forgets(since(before, 1)), (std::vector<ForgetSent>{{5, 2}}));
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 0);

  // The count is already 0 here, so a second reclaim has nothing to give back. It is logged and
  // does not throw, and the server hears nothing, which keeps its ledger from going below zero.
  const auto again = mark();
  runtime::blockingWait(volume->reclaimItem(first));
  EXPECT_TRUE(capture->contains("Repeated or stale reclaim of item " + first->debugDescription()));
  EXPECT_TRUE(since(again).empty());

  // The test still holds the old item through first, so its address cannot be reused and a
  // differing pointer really means a new item. This lookup counts from one again.
  auto later = lookupFile("doc", 5);
  EXPECT_NE(later, first) << "a reclaimed item is never handed out again";
}

// Each case scripts one LOOKUP answer and states the error the host sees and the FORGETs that must
// follow. An answer that hands out a node but is refused must be given back; an answer that hands
// out nothing must not be.
TEST_F(ServedItems, LookupAnswersThatHandOutNothingOrAreRefused) {
  serve();
  log::ScopedCapture capture;
  // Gives node 5 a known type, which the directory answer for the same node contradicts later, and
  // a count of 1 that the cases must leave as it is.
  lookupFile("doc", 5);  // stored as a file
  struct Case {
    const char* name;
    FuseAnswer answer;
    int error;
    std::vector<ForgetSent> forgets;
  };
  std::vector<Case> cases;
  // In FUSE a node ID of 0 means that the name does not exist, so this successful reply becomes
  // ENOENT and there is no lookup to return.
  cases.push_back({"node 0", FuseAnswer::record(entryOut(0)), ENOENT, {}});
  // The root is refused as the target of a name, yet no FORGET follows, in line with the rule that
  // the root is never forgotten.
  cases.push_back({"the root", FuseAnswer::record(entryOut(1, 040755)), EIO, {}});
  // The mode 040755 marks a directory while node 5 is stored as a file. The answer still counted
  // as a lookup on the server, so exactly that one goes back as FORGET(5, 1).
  cases.push_back({"another type", FuseAnswer::record(entryOut(5, 040755)), EIO, {{5, 1}}});
  // The mode 0644 holds permission bits only, so no item can be made from it. Node 6 was handed
  // out all the same and has to be given back.
  cases.push_back({"no type", FuseAnswer::record(entryOut(6, 0644)), EIO, {{6, 1}}});
  cases.push_back({"the server's ENOENT", FuseAnswer::error(ENOENT), ENOENT, {}});
  cases.push_back({"the server's ENOSYS", FuseAnswer::error(ENOSYS), ENOSYS, {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.on(fuse_opcode::FUSE_LOOKUP, c.answer, 1);
    const auto before = mark();
    EXPECT_EQ(errnoOf([&] {
                runtime::blockingWait(volume->lookupItem(fskit::FSFileName::withString("x"), root,
                                                         passThrough<Volume::LookupPayload>()));
              }),
              c.error);
    // The expected number is the LOOKUP itself plus the case's FORGETs: 1 for "node 0", 2 for
    // "another type".
    EXPECT_EQ(forgets(since(before, 1 + c.forgets.size())), c.forgets);
    // Comparing inside the loop ties a lost or doubled lookup to the case that caused it, where
    // the check after the test would only show the sum.
    expectLedgerMatchesStores();
  }
  EXPECT_TRUE(capture->contains("FUSE_LOOKUP returned the root node"));
  // Node 5 was counted once at the start, once more by the "another type" answer, and had that one
  // returned: 1 + 1 - 1 = 1.
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 1);
}

// The answer has 100 bytes, fewer than a fuse_entry_out needs. It fails as a channel error, not as
// an errno, and since no node can be read from it there is none to forget.
TEST_F(ServedItems, AShortLookupAnswerFailsAndHandsOutNothing) {
  serve();
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::bytes(std::vector<std::byte>(100)), 1);
  EXPECT_THROW(runtime::blockingWait(volume->lookupItem(fskit::FSFileName::withString("x"), root,
                                                        passThrough<Volume::LookupPayload>())),
               channel::ConsumableError);
}

// The server has answered and counted the lookup by the time the result is built. If building
// fails, the host gets no item and would never reclaim it, so the lookup must be returned at once.
TEST_F(ServedItems, AResultTheHostNeverGetsGivesTheLookupBack) {
  serve();
  auto kept = lookupFile("doc", 5);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(5)), 1);
  const auto before = mark();
  // Asks for no attributes and turns every payload into an empty optional, which the volume
  // reports as EIO.
  ResultBuilder<Volume::LookupPayload, int> nothing({}, [](Volume::LookupPayload) { return std::optional<int>(); });
  EXPECT_EQ(errnoOf([&] {
              runtime::blockingWait(volume->lookupItem(fskit::FSFileName::withString("doc"), root, nothing));
            }),
            EIO);
  // Two requests are expected, the LOOKUP and its FORGET. Only the failed lookup goes back; the
  // one behind kept stays counted, so the store ends at 1 and not at 0.
  EXPECT_EQ(forgets(since(before, 2)), (std::vector<ForgetSent>{{5, 1}}));
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 1);
}

// A second lookup of a known item reports the values of its own reply to the host but does not
// write them to the item's cache, neither the size nor the expiry.
TEST_F(ServedItems, ALookupAnswersFromItsReplyAndLeavesAKnownItemsCacheAlone) {
  serve();
  auto entry = entryOut(5, 0100644, 60);
  entry.attr.size = 10;
  auto file = lookup("doc", entry);
  // The second reply differs from the first in both respects, size 20 for 10 and no validity for
  // 60 seconds, so a cache overwritten by it would show either way.
  entry.attr.size = 20;
  entry.attr_valid = 0;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entry), 1);
  const auto wanted = FSItemAttribute::size | FSItemAttribute::parentID | FSItemAttribute::supportsLimitedXAttrs |
                      FSItemAttribute::inhibitKernelOffloadedIO;
  auto found = runtime::blockingWait(
      volume->lookupItem(fskit::FSFileName::withString("doc"), root, passThrough<Volume::LookupPayload>(wanted)));
  EXPECT_EQ(found.found, file);
  EXPECT_EQ(found.itemName.data(), "doc");
  EXPECT_EQ(found.itemAttributes.validAttributes(), wanted);
  EXPECT_EQ(found.itemAttributes.size(), 20u);
  EXPECT_EQ(found.itemAttributes.parentID().rawValue, 2u) << "the root's file ID";
  EXPECT_FALSE(found.itemAttributes.supportsLimitedXAttrs());
  EXPECT_TRUE(found.itemAttributes.inhibitKernelOffloadedIO());
  // Thirty seconds lie within the first reply's validity and beyond the second's. Had the second
  // expiry been stored, this call would need a GETATTR, and none is scripted.
  testClock().advance(std::chrono::seconds(30));
  const auto before = mark();
  auto cached = runtime::blockingWait(volume->attributes(FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>()));
  EXPECT_EQ(cached.size(), 10u) << "the old values and expiry stay";
  EXPECT_TRUE(since(before).empty());

  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(6)), 1);
  auto bare = runtime::blockingWait(
      volume->lookupItem(fskit::FSFileName::withString("bare"), root, passThrough<Volume::LookupPayload>()));
  EXPECT_TRUE(bare.itemAttributes.validAttributes().isEmpty()) << "nothing wanted, nothing filled";
}

// The parent is given as a file ID, which is not the node ID: the root, node 1, shows as 2 and
// node 6 as 8. The file keeps 0 although it was looked up in the same directory as inner.
TEST_F(ServedItems, ANewDirectoryRemembersItsParentAndAFileDoesNot) {
  serve();
  auto directory = lookup("dir", entryOut(6, 040755));
  auto inner = lookup("inner", entryOut(7, 040755), directory);
  auto file = lookup("file", entryOut(8), directory);
  // Reads the cached attributes under the item's reading lock. The coroutine captures by
  // reference, which holds because blockingWait finishes it before the lambda returns.
  auto parentOf = [](const ItemRef& item) {
    return runtime::blockingWait(Item::withLocks(Item::locks(Item::LockStateConstraint::reading(item)),
                                                 [&]() -> runtime::Async<std::uint64_t> {
                                                   co_return item->cachedAttributes().parentID().rawValue;
                                                 }));
  };
  EXPECT_EQ(parentOf(directory), 2u);
  EXPECT_EQ(parentOf(inner), 8u) << "node 6's file ID";
  EXPECT_EQ(parentOf(file), 0u);
  EXPECT_EQ(inner->debugDescription(), "DirectoryItem(nodeID: 7@0, identity: .entry(name: \"inner\", parentID: 8))");
}

TEST_F(ServedItems, ASymbolicLinksTextComesAsSentAndItsAttributesAfresh) {
  serve();
  auto link = lookup("link", entryOut(5, 0120755));
  // The length is spelled out because the text contains a zero byte, at which a plain C string
  // would end after four of the seven bytes. The 0xff byte shows that the text need not be valid
  // UTF-8.
  const std::string text("../a\0b\xff", 7);
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  peer.on(fuse_opcode::FUSE_READLINK, FuseAnswer::bytes(bytes), 1);
  peer.on(fuse_opcode::FUSE_READLINK, FuseAnswer::bytes(), 1);
  // Given without a use count, as it serves two calls: the first read, which wants the size, and
  // the attribute call at the end.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, 0120755, 7, 0)));

  auto before = mark();
  auto read = runtime::blockingWait(volume->readSymbolicLink(link, passThrough<Volume::SymbolicLinkPayload>(FSItemAttribute::size)));
  EXPECT_EQ(read.contents.data(), text);
  EXPECT_EQ(read.symlinkAttributes.size(), 7u);
  EXPECT_EQ(opcodes(since(before)), (std::vector{fuse_opcode::FUSE_READLINK, fuse_opcode::FUSE_GETATTR}));

  before = mark();
  auto empty = runtime::blockingWait(volume->readSymbolicLink(link, passThrough<Volume::SymbolicLinkPayload>()));
  EXPECT_TRUE(empty.contents.data().empty());
  EXPECT_EQ(opcodes(since(before)), std::vector{fuse_opcode::FUSE_READLINK}) << "nothing wanted, no GETATTR";
  before = mark();
  runtime::blockingWait(volume->attributes(FSItemAttribute::size, link, passThrough<fskit::FSItemAttributes>()));
  EXPECT_EQ(opcodes(since(before)), std::vector{fuse_opcode::FUSE_GETATTR}) << "the read expired the cache";
}

TEST_F(ServedItems, TheRootIsNeverForgotten) {
  serve();
  const auto before = mark();
  runtime::blockingWait(volume->forget(kRootNodeIdentifier, 3));
  runtime::blockingWait(volume->forget({0, 0}, 1));
  runtime::blockingWait(volume->reclaimItem(root));
  EXPECT_EQ(volume->itemStore.lookupCount(kRootNodeIdentifier), 0) << "out of the store";
  // Since a FORGET has no reply, an empty list right after the calls could just mean that one is
  // still on its way. This GETATTR is answered, so a FORGET sent ahead of it would be listed
  // before it.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::error(EIO), 1);  // marks the end of what was sent
  EXPECT_EQ(errnoOf([&] {
              runtime::blockingWait(volume->attributes(FSItemAttribute::size, root, passThrough<fskit::FSItemAttributes>()));
            }),
            EIO);
  EXPECT_EQ(opcodes(since(before)), std::vector{fuse_opcode::FUSE_GETATTR});
}

// Two kinds of refusal are told apart: EIO for an item that is not one of this module's, and ENXIO
// for a volume with no channel to a server. Neither may put a request on the wire.
TEST_F(ServedItems, EveryOperationRefusesForeignItemsAndAVolumeWithoutChannel) {
  serve();
  auto file = lookupFile("doc", 5);
  auto unserved = makeURLVolume(UUID::random());
  auto foreign = std::make_shared<fskit::FSMutableFileDataBuffer>(16);
  // Derives from the host's item type directly and not from Item, so the volume has no node to act
  // on.
  struct Probe : fskit::FSItem {};
  const fskit::FSItemRef stranger = std::make_shared<Probe>();
  // A valid cache answers attributes without the server, as seen above. With the clock moved on,
  // the call on the unserved volume has to turn to its channel and so meets ENXIO.
  testClock().advance(std::chrono::seconds(61));
  // The calls outlive this function, so they hold the item and the volume
  // themselves rather than its parameters.
  auto operations = [&](Volume& on, const fskit::FSItemRef& item) {
    // What the default capture still takes by reference is the read buffer, which belongs to the
    // test body and so outlives the calls.
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"attributes", [&, item, &on = on] { runtime::blockingWait(on.attributes(FSItemAttribute::size, item, passThrough<fskit::FSItemAttributes>())); }},
        {"access", [&, item, &on = on] { runtime::blockingWait(on.checkAccess(item, fskit::FSAccessMask::readData, passThrough<bool>())); }},
        {"lookup", [&, item, &on = on] { runtime::blockingWait(on.lookupItem(fskit::FSFileName::withString("x"), item, passThrough<Volume::LookupPayload>())); }},
        {"readlink", [&, item, &on = on] { runtime::blockingWait(on.readSymbolicLink(item, passThrough<Volume::SymbolicLinkPayload>())); }},
        {"open", [&, item, &on = on] { runtime::blockingWait(on.open(item, fskit::FSVolumeOpenModes::read)); }},
        {"read", [&, item, &on = on] { runtime::blockingWait(on.read(item, 0, 16, *foreign, passThrough<Volume::ReadPayload>())); }},
        {"write", [&, item, &on = on] { runtime::blockingWait(on.write(fskit::FSData(), item, 0, passThrough<Volume::WritePayload>())); }},
    };
    return calls;
  };
  const auto before = mark();
  for (auto& [name, call] : operations(*volume, stranger)) EXPECT_EQ(errnoOf(call), EIO) << name;
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->reclaimItem(stranger)); }), EIO);
  for (auto& [name, call] : operations(*unserved, file)) EXPECT_EQ(errnoOf(call), ENXIO) << name;
  EXPECT_TRUE(since(before).empty());
}

}  // namespace
}  // namespace quarn::fsmodule
