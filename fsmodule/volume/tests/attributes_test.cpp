// Attribute queries and changes against the scripted FUSE server: what the
// cache answers alone, what costs a GETATTR or a SETATTR, and what the
// host receives.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSItemAttribute;

// Regular-file type bits (0100000) plus permissions 0644. A scripted answer needs the type bits
// too, since a GETATTR whose type differs from the item's fails with EIO.
constexpr std::uint32_t kFile = 0100644;

TEST_F(ServedItems, AValidCacheAnswersAloneWithOnlyTheWantedAttributes) {
  serve();
  auto file = lookupFile("notes", 5);
  // The mark is taken after the lookup, so the LOOKUP that filled the cache does not count below.
  const auto before = mark();
  auto attributes = runtime::blockingWait(
      volume->attributes(FSItemAttribute::mode | FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>()));
  EXPECT_EQ(attributes.validAttributes(), FSItemAttribute::mode | FSItemAttribute::size);
  // The mode is handed out as bare permissions, without the file type bits.
  EXPECT_EQ(attributes.mode(), 0644u);
  EXPECT_TRUE(since(before).empty());
}

TEST_F(ServedItems, AStaleCacheCostsOneGetattrAndTheNextQueryNothing) {
  serve();
  auto file = lookupFile("notes", 5);
  // Sixty-one seconds outlast what the lookup granted, so the cached attributes expire although
  // nothing changed on the server. Only the test clock moves; nobody waits.
  testClock().advance(std::chrono::seconds(61));
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, kFile, 4242, 30)));
  const auto before = mark();
  // The first round finds the cache stale and pays for the GETATTR. Its answer grants 30 seconds
  // and the clock stands still, so the second round has to come from the cache.
  for (int i = 0; i < 2; ++i) {
    auto attributes = runtime::blockingWait(volume->attributes(FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>()));
    EXPECT_EQ(attributes.size(), 4242u);
  }
  auto sent = since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode(), fuse_opcode::FUSE_GETATTR);
  EXPECT_EQ(sent[0].header.nodeid, 5u);
  EXPECT_EQ(sent[0].record<fuse::fuse_getattr_in>().getattr_flags, 0u) << "no handle to name";
}

TEST_F(ServedItems, TheLargestValidityIsTheDistantFutureNotAWrapAround) {
  serve();
  // With all bits set, the seconds would act as -1 in wrapping 64-bit arithmetic. Together with
  // the 999,999,999 nanoseconds the expiry would land one nanosecond before now, and the entry
  // would be stale at once.
  auto entry = entryOut(5, kFile, ~std::uint64_t{0});
  entry.attr_valid_nsec = 999'999'999;
  auto file = lookup("forever", entry);
  // This is 1,752,000 hours, about 6.3e18 nanoseconds. It still fits a signed 64-bit nanosecond
  // count (about 9.2e18), so the jump itself does not overflow.
  testClock().advance(std::chrono::hours(24 * 365 * 200));
  const auto before = mark();
  runtime::blockingWait(volume->attributes(FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>()));
  EXPECT_TRUE(since(before).empty()) << "two hundred years on the cache still holds";
}

// The host is told how long what it receives stays true: what the server
// granted in the answer it came from, less the time the cache has held it
// since; nothing once the cache is stale.
TEST_F(ServedItems, AttributesSayHowMuchOfTheServersValidityIsLeft) {
  using std::chrono::seconds;
  serve();
  // The trailing 1 makes the answer good for one LOOKUP. The lookup is written out because the
  // attributes in its payload are checked, not just the item it finds.
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(5, kFile, 60)), 1);
  const auto found = runtime::blockingWait(volume->lookupItem(fskit::FSFileName::withString("notes"), root,
                                                              passThrough<Volume::LookupPayload>(FSItemAttribute::size)));
  EXPECT_EQ(found.itemAttributes.validity(), seconds(60)) << "a lookup's attributes";
  const ItemRef file = found.found;
  auto query = [&] {
    return runtime::blockingWait(volume->attributes(FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>()))
        .validity();
  };
  testClock().advance(seconds(20));
  EXPECT_EQ(query(), seconds(40)) << "from the cache, twenty seconds on";
  // 20 + 41 = 61 seconds have now passed since the lookup, one more than the 60 granted, so the
  // next query must ask the server.
  testClock().advance(seconds(41));
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, kFile, 1, 0)), 1);
  EXPECT_EQ(query(), seconds(0)) << "a server that grants nothing";
  // The last answer granted zero seconds. One nanosecond moves the clock past that grant, so the
  // next query fetches again.
  testClock().advance(std::chrono::nanoseconds(1));
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, kFile, 1, 30)), 1);
  const auto before = mark();
  EXPECT_EQ(query(), seconds(30)) << "fetched again";
  EXPECT_EQ(since(before).size(), 1u);
  // The new generation makes the cached attributes stale although none of the 30 seconds just
  // granted has run down. The remaining validity must therefore read zero, not 30.
  file->incrementAttributeGeneration();
  underWriteLocks({file}, [&]() -> runtime::Async<void> {
    EXPECT_EQ(file->remainingAttributeValidity(), seconds(0)) << "a stale cache";
    co_return;
  });
}

TEST_F(ServedItems, ConcurrentQueriesOfAnExpiredItemSendOneGetattr) {
  serve();
  auto file = lookupFile("busy", 5);
  // Without a count the answer is not used up, so it serves all twenty rounds.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, kFile, 7, 30)));
  for (int round = 0; round < 20; ++round) {
    testClock().advance(std::chrono::seconds(61));
    const auto before = mark();
    std::vector<runtime::TaskHandle<fskit::FSItemAttributes>> queries;
    // All eight queries are spawned before the first is awaited, so they can overlap. One GETATTR
    // is right for any interleaving: queries that meet during the fetch share it, and later ones
    // find its 30 seconds still fresh. Repeating the round gives other interleavings a chance.
    for (int i = 0; i < 8; ++i) {
      queries.push_back(runtime::spawn(volume->attributes(FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>())));
    }
    for (auto& query : queries) EXPECT_EQ(runtime::blockingWait(query.value()).size(), 7u);
    EXPECT_EQ(since(before).size(), 1u) << "round " << round;
  }
}

TEST_F(ServedItems, AGetattrThatChangesTheTypeFailsWithEIO) {
  serve();
  auto file = lookupFile("shifty", 5);
  testClock().advance(std::chrono::seconds(61));
  // 040755 is a directory's mode, while the item was looked up as a regular file.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, 040755, 0, 30)));
  EXPECT_EQ(errnoOf([&] {
              runtime::blockingWait(volume->attributes(FSItemAttribute::size, file, passThrough<fskit::FSItemAttributes>()));
            }),
            EIO);
}

TEST_F(ServedItems, SetattrCarriesTheHandleOfAnOpenFileAndOnlyWhatItCanApply) {
  serve();
  auto closed = lookupFile("closed", 5);
  auto opened = lookupFile("opened", 6);
  fuse::fuse_open_out open{};
  open.fh = 77;
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(open), 1);
  runtime::blockingWait(volume->open(opened, fskit::FSVolumeOpenModes::write));
  // The two SETATTR answers are used up in the order they are scripted, so the cases below must
  // run closed file first, then opened file.
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::record(attrOut(5, kFile, 100, 30)), 1);
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::record(attrOut(6, kFile, 200, 30)), 1);

  struct Case {
    std::shared_ptr<FileItem> item;
    std::uint32_t valid;
    std::uint64_t fh;
    std::uint64_t size;
  };
  // FATTR_FH tells the server that the fh field counts. The closed file has no handle, so the flag
  // is absent and fh stays 0; the opened one sends the 77 from its OPEN reply.
  for (const Case& c : {Case{closed, fuse::FATTR_SIZE, 0, 100}, Case{opened, fuse::FATTR_SIZE | fuse::FATTR_FH, 77, 200}}) {
    SCOPED_TRACE(c.item->debugDescription());
    fskit::FSItemSetAttributesRequest request;
    request.setSize(c.size);
    request.setAddedTime({5, 0});
    const auto before = mark();
    auto attributes = runtime::blockingWait(volume->setAttributes(request, c.item, passThrough<fskit::FSItemAttributes>(FSItemAttribute::size)));
    EXPECT_EQ(attributes.validAttributes(), FSItemAttribute::size);
    EXPECT_EQ(attributes.size(), c.size);
    EXPECT_TRUE(request.wasAttributeConsumed(FSItemAttribute::size));
    EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::addedTime)) << "no SETATTR field carries it";
    auto sent = since(before);
    // The wanted size comes out of the SETATTR reply, so no GETATTR follows.
    ASSERT_EQ(sent.size(), 1u);
    const auto in = sent[0].record<fuse::fuse_setattr_in>();
    EXPECT_EQ(in.valid, c.valid);
    EXPECT_EQ(in.fh, c.fh);
    EXPECT_EQ(in.size, c.size);
  }
}

TEST_F(ServedItems, ARequestWithNothingToApplySendsNoSetattr) {
  serve();
  auto file = lookupFile("notes", 5);
  fskit::FSItemSetAttributesRequest request;
  request.setAddedTime({5, 0});
  request.setSize(9);
  // Marking the size as consumed beforehand takes it out of the work. With the added time having
  // no SETATTR field, nothing is left to send, and the wanted mode is answered from the cache.
  request.consumedAttributes.insert(FSItemAttribute::size);  // applied elsewhere
  const auto before = mark();
  auto attributes = runtime::blockingWait(volume->setAttributes(request, file, passThrough<fskit::FSItemAttributes>(FSItemAttribute::mode)));
  EXPECT_EQ(attributes.validAttributes(), FSItemAttribute::mode);
  EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::addedTime));
  EXPECT_TRUE(since(before).empty());
}

TEST_F(ServedItems, AFailedSetattrLeavesTheCacheStale) {
  serve();
  auto file = lookupFile("locked", 5);
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::error(EPERM), 1);
  fskit::FSItemSetAttributesRequest request;
  request.setMode(0600);
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->setAttributes(request, file, passThrough<fskit::FSItemAttributes>())); }), EPERM);
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, kFile, 1, 30)), 1);
  // The clock has not moved since the lookup, so its grant would still hold. That the query
  // reaches the server shows the failed SETATTR itself made the cache stale.
  const auto before = mark();
  runtime::blockingWait(volume->attributes(FSItemAttribute::mode, file, passThrough<fskit::FSItemAttributes>()));
  EXPECT_EQ(opcodes(since(before)), std::vector{fuse_opcode::FUSE_GETATTR});
}

TEST_F(ServedItems, RefreshFetchesEachDistinctNodeOnceAndAnswersInOrder) {
  serve();
  auto a = lookupFile("a", 5), b = lookupFile("b", 6), c = lookupFile("c", 7);
  for (std::uint64_t node : {5, 6, 7}) {
    // Each answer is bound to one node and reports ten times its number as size, so a result in
    // the wrong position shows: 50, 60 and 70 for a, b and c.
    peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(node, kFile, node * 10, 30)), FusePeer::always, node);
  }
  const auto before = mark();
  // The caller holds the write locks of the items it refreshes. Item a is named twice but locked
  // and fetched once, and the empty optional comes back empty in its own position.
  auto [first, again, none] = underWriteLocks({a}, [&]() {
    return volume->refreshAttributes(FSItemAttribute::size, ItemRef(a), ItemRef(a), std::optional<ItemRef>());
  });
  EXPECT_EQ(first.size(), 50u);
  EXPECT_EQ(again.size(), 50u);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(since(before).size(), 1u);

  const auto three = mark();
  // The arguments run c, a, b, unlike both the lock list and the node order, so the results must
  // follow the arguments: 70, 50, 60.
  auto [x, y, z] = underWriteLocks({a, b, c}, [&]() {
    return volume->refreshAttributes(FSItemAttribute::size, ItemRef(c), ItemRef(a), std::optional<ItemRef>(b));
  });
  EXPECT_EQ(x.size(), 70u);
  EXPECT_EQ(y.size(), 50u);
  EXPECT_EQ(z->size(), 60u);
  EXPECT_EQ(since(three).size(), 3u);
}

}  // namespace
}  // namespace quarn::fsmodule
