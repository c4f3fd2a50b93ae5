// Lookup, creation, removal and rename through both generations: the FUSE
// requests each call causes, the identity they carry, and the replies.

#include <cstring>
#include <set>

#include "fsmodule/adapters/tests/adapter_fixture.h"

namespace quarn::fsmodule::adapters::testing {
namespace {

using fskit::FSFileName;
using fskit::FSItemAttribute;
using fskit::FSItemRef;
using fskit::FSItemType;

// A CREATE answer: the new node's entry, then the handle the create opened.
FuseAnswer createAnswer(std::uint64_t node, std::uint64_t fh) {
  // The entry comes from the same helper that scripts LOOKUP answers, so a created node looks to
  // the adapters like one found by name: a regular file, unless a mode is passed.
  const auto entry = FusePeer::entry(node);
  fuse::fuse_open_out opened{};
  opened.fh = fh;
  // The size is the plain sum of the two records, so the open record starts exactly at
  // sizeof(entry). Padding between them, or the other order, would make a reader take the handle
  // from the wrong bytes.
  std::vector<std::byte> body(sizeof(entry) + sizeof(opened));
  std::memcpy(body.data(), &entry, sizeof(entry));
  std::memcpy(body.data() + sizeof(entry), &opened, sizeof(opened));
  return FuseAnswer::bytes(std::move(body));
}

// Lets one entry script both the answer that introduces a node and the GETATTR answers for it, so
// the two agree. The attributes are copied out of the entry; the validity times of the new record
// stay zero, as it is value-initialised.
FuseAnswer attributesOf(const fuse::fuse_entry_out& entry) {
  fuse::fuse_attr_out out{};
  out.attr = entry.attr;
  return FuseAnswer::record(out);
}

// Makes a fresh object for each call, so a test that goes on to set a field, as the failure test
// does with the uid, changes no other call's request.
std::shared_ptr<fskit::FSItemSetAttributesRequest> nothingToSet() {
  return std::make_shared<fskit::FSItemSetAttributesRequest>();
}

// What the older generation's creating calls answer: the item and its name.
using OlderCreation = Reply<FSItemRef, std::optional<FSFileName>>;

// Meant for items that the adapters handed out. The cast gives null for another kind of item and
// the result is used unchecked, so a foreign item must not be passed here.
std::uint64_t nodeOf(const FSItemRef& item) { return std::dynamic_pointer_cast<Item>(item)->nodeID.identifier; }

using NamesTest = TwoGenerationsTest;

// The four lookups run in a fixed order, two through the newer generation and then two through the
// older. The checks at the end pick requests by that order, so an added or moved lookup shifts the
// indexes.
TEST_F(NamesTest, ALookupRepliesWithTheItemAndTheNameAsGivenAndCarriesTheCallerOnTheNewerGeneration) {
  // The wanted attributes are set on the result class, not passed with the call, so this has to
  // come before the lookup. Size is taken from the server's answer, while the parent follows from
  // the directory searched.
  fskit::FSLookupItemResult::setRequestedAttributes(FSItemAttribute::size | FSItemAttribute::parentID);
  auto answer = FusePeer::entry(7);
  answer.attr.size = 99;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(answer), 4);
  // The name is given as raw bytes with a two-byte UTF-8 character, so the comparisons below would
  // notice a reply that built its name from something other than what was given.
  const auto name = FSFileName::withData("Caf\xc3\xa9");
  // Counted once the fixture has done its set-up, so that opcodesSince(sent) sees the requests of
  // this test and none from making the volumes.
  const auto sent = peer.requests().size();

  auto found = lookUpNewer(newerRoot, name);
  ASSERT_FALSE(found.error);
  EXPECT_EQ(found.value()->itemName, name);
  EXPECT_EQ(std::dynamic_pointer_cast<Item>(found.value()->foundItem)->nodeID.identifier, 7u);
  EXPECT_EQ(found.value()->itemAttributes.size(), 99u);
  EXPECT_EQ(found.value()->itemAttributes.parentID(), fskit::FSItemID::rootDirectory);
  // The references are compared, not the node numbers: a second lookup answered with node 7 has to
  // give back the very object that the first reply still holds.
  EXPECT_EQ(lookUpNewer(newerRoot, name).value()->foundItem, found.value()->foundItem);  // one object per node

  auto plain = lookUpOlder(olderRoot, name);
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(std::get<1>(plain.values), name);
  EXPECT_NE(std::get<0>(plain.values), nullptr);
  EXPECT_EQ(lookUpOlder(olderRoot, name).value(), std::get<0>(plain.values));

  // Requests come back in the order sent: 0 and 1 are the newer generation's, 2 and 3 the older's.
  // Index 0 therefore has to show the caller's 501 and 20, and index 2 has to show zeros, since
  // the older call takes no caller.
  const auto lookups = peer.requests(fuse_opcode::FUSE_LOOKUP);
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>(4, fuse_opcode::FUSE_LOOKUP));  // no GETATTR
  EXPECT_EQ(std::tuple(lookups[0].header.uid, lookups[0].header.gid), std::tuple(501u, 20u));
  EXPECT_EQ(std::tuple(lookups[2].header.uid, lookups[2].header.gid), std::tuple(0u, 0u));
}

// The script is used up in order, two answers with node 0 and then two with node 1, and the calls
// alternate between the generations. Each generation thus meets both answers: node 0 gives ENOENT
// and node 1, the root, gives EIO. Swapping calls across the two pairs would mix up the expected
// errors.
TEST_F(NamesTest, LookupAnswersNamingNoNodeOrTheRootAreFailures) {
  log::ScopedCapture capture;
  // In FUSE a LOOKUP answer with node 0 is a successful reply that says the name does not exist,
  // so the adapters have to turn it into ENOENT themselves; the server sends no error here.
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(0)), 2);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(1, 0, kDirectoryMode)), 2);
  const auto name = FSFileName::withString("x");
  EXPECT_EQ(lookUpNewer(newerRoot, name).failure(), posix(ENOENT));
  auto plain = lookUpOlder(olderRoot, name);
  EXPECT_EQ(plain.failure(), posix(ENOENT));
  // The older reply has separate places for item, name and error. On failure the first two have to
  // be empty, so that the host is not handed a name without an item.
  EXPECT_EQ(std::get<0>(plain.values), nullptr);
  EXPECT_FALSE(std::get<1>(plain.values));
  EXPECT_EQ(lookUpNewer(newerRoot, name).failure(), posix(EIO));
  EXPECT_EQ(lookUpOlder(olderRoot, name).failure(), posix(EIO));
  EXPECT_TRUE(capture->contains("FUSE_LOOKUP returned the root node"));
  // Both scripted pairs are spent by now. The directory is an item the adapters did not make, and
  // a lookup in it is refused with EIO.
  EXPECT_EQ(lookUpNewer(foreignItem(), name).failure(), posix(EIO));
}

// ENOSYS from the first CREATE does not reach the host: the same call goes on with MKNOD and
// succeeds. The volume remembers the answer, so the second file starts with MKNOD. Two creations
// therefore cause three requests, not four.
TEST_F(NamesTest, ARegularFileIsCreatedByMknodOnceTheServerLacksCreate) {
  peer.on(fuse_opcode::FUSE_CREATE, FuseAnswer::error(ENOSYS), 1);
  peer.on(fuse_opcode::FUSE_MKNOD, FuseAnswer::record(FusePeer::entry(8)), 1);
  peer.on(fuse_opcode::FUSE_MKNOD, FuseAnswer::record(FusePeer::entry(9)), 1);
  auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
  const auto sent = peer.requests().size();
  auto made = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createItem(FSFileName::withString("a"), fskit::FSItemType::file, olderRoot, request, std::move(reply));
  });
  ASSERT_FALSE(made.error);
  EXPECT_EQ(std::get<1>(made.values), FSFileName::withString("a"));
  auto again = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createItem(FSFileName::withString("b"), fskit::FSItemType::file, olderRoot, request, std::move(reply));
  });
  ASSERT_FALSE(again.error);
  // The whole list is compared, which also shows that no RELEASE follows: MKNOD makes the node
  // without opening it, so there is no handle to give back.
  EXPECT_EQ(opcodesSince(sent),
            (std::vector<fuse_opcode>{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_MKNOD, fuse_opcode::FUSE_MKNOD}));
}

// The MKDIR itself succeeds, but the entry describes a file, so the item would contradict what the
// host asked for. By answering with an entry the server has counted a reference to node 8, and
// failing the call without a FORGET would leave that reference standing.
TEST_F(NamesTest, ACreatedNodeOfAnotherTypeIsForgottenAndFailsWithEIO) {
  peer.on(fuse_opcode::FUSE_MKDIR, FuseAnswer::record(FusePeer::entry(8)), 1);  // a file, not a directory
  auto request = std::make_shared<fskit::FSItemSetAttributesRequest>();
  auto made = call<std::shared_ptr<fskit::FSCreateItemResult>>([&](auto reply) {
    newer->createItem(FSFileName::withString("d"), fskit::FSItemType::directory, newerRoot, request, kCaller,
                      std::move(reply));
  });
  EXPECT_EQ(made.failure(), posix(EIO));
  peer.awaitRequests(peer.requests().size());
  EXPECT_TRUE(peer.ledger().nodes.empty());  // the FORGET went out
}

// The items' types are known from the lookups, which is what lets both generations refuse with
// ENOTSUP on their own. The directories have to be looked up first, one for each volume, since an
// item belongs to the volume that returned it.
TEST_F(NamesTest, AHardLinkToADirectoryIsRefusedWithoutARequest) {
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(5, 0, kDirectoryMode)), 2);
  auto directory = lookUpNewer(newerRoot, FSFileName::withString("d")).value()->foundItem;
  auto plainDirectory = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("d")).values);
  // Taken after the two lookups, so the equality at the end covers just the two link calls.
  const auto sent = peer.requests().size();
  EXPECT_EQ(call<std::shared_ptr<fskit::FSCreateLinkResult>>([&](auto reply) {
              newer->createLink(directory, FSFileName::withString("l"), newerRoot, kCaller, std::move(reply));
            }).failure(),
            posix(ENOTSUP));
  EXPECT_EQ(call<std::optional<FSFileName>>([&](auto reply) {
              older->createLink(plainDirectory, FSFileName::withString("l"), olderRoot, std::move(reply));
            }).failure(),
            posix(ENOTSUP));
  EXPECT_EQ(peer.requests().size(), sent);
}

// Each name suggests the opposite of the item's type, so a choice made by name would send the
// wrong opcode. Node 5, a directory, has to go out as RMDIR and node 6, a file, as UNLINK.
TEST_F(NamesTest, RemovalFollowsTheItemsTypeAndTheOlderGenerationSendsNothingElse) {
  // The two answers differ in type and are used in order, so the directory has to be looked up
  // before the file.
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(5, 0, kDirectoryMode)), 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(6)), 1);
  peer.on(fuse_opcode::FUSE_RMDIR, FuseAnswer::bytes());
  peer.on(fuse_opcode::FUSE_UNLINK, FuseAnswer::bytes());
  auto directory = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("file-looking-name.txt")).values);
  auto file = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("dir-looking-name")).values);
  const auto sent = peer.requests().size();
  EXPECT_FALSE(call<>([&](auto reply) {
                 older->removeItem(directory, FSFileName::withString("file-looking-name.txt"), olderRoot,
                                   std::move(reply));
               }).error);
  EXPECT_FALSE(call<>([&](auto reply) {
                 older->removeItem(file, FSFileName::withString("dir-looking-name"), olderRoot, std::move(reply));
               }).error);
  EXPECT_EQ(opcodesSince(sent), (std::vector<fuse_opcode>{fuse_opcode::FUSE_RMDIR, fuse_opcode::FUSE_UNLINK}));

  // Items none of ours are ENOENT here, and nothing is sent.
  EXPECT_EQ(call<>([&](auto reply) {
              older->removeItem(foreignItem(), FSFileName::withString("x"), olderRoot, std::move(reply));
            }).failure(),
            posix(ENOENT));
  // Here the item is ours and the directory is not, the reverse of the call above; either one
  // being foreign is enough for ENOENT. Lookup and rename answer EIO in the like case, so the
  // errors are not interchangeable.
  EXPECT_EQ(call<std::shared_ptr<fskit::FSRemoveItemResult>>([&](auto reply) {
              newer->removeItem(file, FSFileName::withString("x"), foreignItem(), kCaller, std::move(reply));
            }).failure(),
            posix(ENOENT));
  // The two extra requests are the RMDIR and the UNLINK from above; the two refused calls add
  // none.
  EXPECT_EQ(peer.requests().size(), sent + 2);
}

// This test asks for no attributes, so the reply still holds both attribute objects, but with no
// field marked valid. The opcode check shows the other half: without wanted attributes the removal
// sends UNLINK and no GETATTR.
TEST_F(NamesTest, ANewerRemovalWithoutWantedAttributesRepliesWithTwoEmptyObjects) {
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(6)), 1);
  peer.on(fuse_opcode::FUSE_UNLINK, FuseAnswer::bytes());
  auto file = lookUpNewer(newerRoot, FSFileName::withString("f")).value()->foundItem;
  const auto sent = peer.requests().size();
  auto removed = call<std::shared_ptr<fskit::FSRemoveItemResult>>([&](auto reply) {
    newer->removeItem(file, FSFileName::withString("f"), newerRoot, kCaller, std::move(reply));
  });
  ASSERT_FALSE(removed.error);
  EXPECT_TRUE(removed.value()->itemAttributes.validAttributes().isEmpty());
  EXPECT_TRUE(removed.value()->directoryAttributes.validAttributes().isEmpty());
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>{fuse_opcode::FUSE_UNLINK});
  EXPECT_EQ(peer.requests().back().header.uid, 501u);
}

// Two conditions have to hold together before a rename is marked exclusive: the host names no
// replaced item, and the server granted the feature. The four renames go through the combinations,
// and the flags are read back from the requests in the order sent.
TEST_F(NamesTest, ARenameIsExclusiveOnlyWithoutAReplacedItemOnAServerThatGrantedIt) {
  // A third volume, served with an extra flag. The fixture's older volume has no such grant and
  // stands for the other case, so both kinds of server are covered in one test.
  auto granting = served<SequoiaVolume>(1u << 26);
  // This volume is activated for a root of its own. The fixture's root belongs to another volume
  // and could not stand in for it.
  auto root = call<FSItemRef>([&](auto reply) { granting->activate({}, std::move(reply)); }).value();
  // The node 6 answers go to "a" in the granting volume and then "a" in the fixture's, and node 7
  // to "b". Though both volumes see node 6, item and other are separate objects, each for use with
  // its own volume.
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(6)), 2);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(7)), 1);
  peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::bytes());
  auto item = std::get<0>(call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
                            granting->lookupItem(FSFileName::withString("a"), root, std::move(reply));
                          }).values);
  auto other = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("a")).values);
  auto over = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("b")).values);
  const auto newName = FSFileName::withString("b");
  const auto sent = peer.requests().size();
  // The directory is passed as both source and destination, so each call is a rename from "a" to
  // "b" within one directory, and only the volume and the replaced item vary.
  auto rename = [&](auto& volume, FSItemRef moved, FSItemRef directory, FSItemRef replaced) {
    return call<std::optional<FSFileName>>([&](auto reply) {
      volume->renameItem(moved, directory, FSFileName::withString("a"), newName, directory, replaced, std::move(reply));
    });
  };
  auto exclusive = rename(granting, item, root, nullptr);
  ASSERT_FALSE(exclusive.error);
  EXPECT_EQ(exclusive.value(), newName);
  EXPECT_FALSE(rename(granting, item, root, item).error);  // onto its own name
  EXPECT_FALSE(rename(older, other, olderRoot, nullptr).error);
  EXPECT_FALSE(rename(older, other, olderRoot, over).error);

  // In order: granted with nothing replaced, granted with a replaced item, not granted with
  // nothing replaced, not granted with a replaced item. The first carries 4 and the others 0, so a
  // replaced item or a missing grant each suffices to drop the flag.
  const auto renames = peer.requests(fuse_opcode::FUSE_RENAME);
  ASSERT_EQ(renames.size(), 4u);
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>(4, fuse_opcode::FUSE_RENAME));
  std::vector<std::uint32_t> flags;
  for (const auto& r : renames) flags.push_back(r.record<fuse::fuse_rename_in>().flags);
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{4, 0, 0, 0}));
  // A foreign item is refused with EIO. This comes after the renames were collected, so it has no
  // bearing on the count of four.
  EXPECT_EQ(call<std::optional<FSFileName>>([&](auto reply) {
              older->renameItem(foreignItem(), olderRoot, newName, newName, olderRoot, nullptr, std::move(reply));
            }).failure(),
            posix(EIO));
}

// The (uid, gid) pairs that the requests since `from` carried.
std::set<std::pair<std::uint32_t, std::uint32_t>> identitiesSince(const FusePeer& peer, std::size_t from) {
  // A set drops repeats, so equality with a one-pair set means that each request since the mark
  // bore that pair. It also means at least one was sent, since no requests would give an empty
  // set.
  std::set<std::pair<std::uint32_t, std::uint32_t>> identities;
  // One copy of the list is taken and then walked, so a request that arrives meanwhile cannot
  // change the bounds of the loop.
  const auto all = peer.requests();
  for (std::size_t i = from; i < all.size(); ++i) identities.emplace(all[i].header.uid, all[i].header.gid);
  return identities;
}
const std::set<std::pair<std::uint32_t, std::uint32_t>> kCallersIdentity{{501, 20}}, kNobody{{0, 0}};

// The steps build on each other: the files created first are the ones linked at the end, each
// through the volume that made it. The mark is taken again before each step, so every check sees
// that step's requests alone.
TEST_F(NamesTest, CreationsReplyWithTheNewItemAndTheNameAsGivenAndCarryTheCallerOnlyOnTheNewerGeneration) {
  fskit::FSCreateItemResult::setRequestedAttributes(FSItemAttribute::parentID);
  // One answer for each generation, both with node 8 and handle 40. The volumes keep their own
  // items, so using the same node twice does no harm.
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(8, 40), 2);
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes());
  // The mode's type bits say symbolic link. They have to match the call, as a new node of another
  // type is refused with EIO.
  peer.on(fuse_opcode::FUSE_SYMLINK, FuseAnswer::record(FusePeer::entry(9, 0, 0120777)));
  peer.on(fuse_opcode::FUSE_LINK, FuseAnswer::record(FusePeer::entry(8)));
  // GETATTR answers are chosen by the node asked about: node 1, the directory, and node 8, the new
  // file, each have their own, for as many requests as come.
  peer.on(fuse_opcode::FUSE_GETATTR, attributesOf(FusePeer::entry(1, 0, kDirectoryMode)), FusePeer::always, 1);
  peer.on(fuse_opcode::FUSE_GETATTR, attributesOf(FusePeer::entry(8)), FusePeer::always, 8);
  const auto name = FSFileName::withString("new");

  auto sent = peer.requests().size();
  auto made = call<std::shared_ptr<fskit::FSCreateItemResult>>([&](auto reply) {
    newer->createItem(name, FSItemType::file, newerRoot, nothingToSet(), kCaller, std::move(reply));
  });
  ASSERT_FALSE(made.error);
  EXPECT_EQ(made.value()->newItemName, name);
  EXPECT_EQ(nodeOf(made.value()->newItem), 8u);
  EXPECT_EQ(made.value()->newItemAttributes.parentID(), fskit::FSItemID::rootDirectory);
  EXPECT_FALSE(made.value()->freeSpace);
  // CREATE, the GETATTR of the directory's attributes asked for, and the
  // RELEASE of the create's handle, which leaves before the reply.
  const auto newerCreate = opcodesSince(sent, 3);
  // Guards front() and back(), which may not be called on an empty vector. Just the two ends are
  // fixed; what lies between them depends on the attributes asked for.
  ASSERT_FALSE(newerCreate.empty());
  EXPECT_EQ(newerCreate.front(), fuse_opcode::FUSE_CREATE);
  EXPECT_EQ(newerCreate.back(), fuse_opcode::FUSE_RELEASE) << "the create's handle is given back";
  EXPECT_EQ(identitiesSince(peer, sent), kCallersIdentity);

  sent = peer.requests().size();
  auto plain = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createItem(name, FSItemType::file, olderRoot, nothingToSet(), std::move(reply));
  });
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(std::get<1>(plain.values), name);
  EXPECT_EQ(nodeOf(std::get<0>(plain.values)), 8u);
  // No attributes are asked for on this side, so the list can be exact: CREATE and the RELEASE of
  // its handle, with no GETATTR between them.
  EXPECT_EQ(opcodesSince(sent, 2), (std::vector<fuse_opcode>{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_RELEASE}));
  EXPECT_EQ(identitiesSince(peer, sent), kNobody);

  // The link's own name and the path it points to differ, so a reply that handed back the contents
  // in place of the name would fail the comparison.
  const auto linkName = FSFileName::withString("l"), contents = FSFileName::withString("to/there");
  sent = peer.requests().size();
  auto symbolic = call<std::shared_ptr<fskit::FSCreateSymlinkResult>>([&](auto reply) {
    newer->createSymbolicLink(linkName, newerRoot, nothingToSet(), contents, kCaller, std::move(reply));
  });
  ASSERT_FALSE(symbolic.error);
  EXPECT_EQ(symbolic.value()->newItemName, linkName);
  EXPECT_EQ(nodeOf(symbolic.value()->newItem), 9u);
  EXPECT_EQ(identitiesSince(peer, sent), kCallersIdentity);
  sent = peer.requests().size();
  auto plainSymbolic = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createSymbolicLink(linkName, olderRoot, nothingToSet(), contents, std::move(reply));
  });
  ASSERT_FALSE(plainSymbolic.error);
  EXPECT_EQ(std::get<1>(plainSymbolic.values), linkName);
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>{fuse_opcode::FUSE_SYMLINK});
  EXPECT_EQ(identitiesSince(peer, sent), kNobody);

  // A second name for each new file.
  const auto hardName = FSFileName::withString("h");
  sent = peer.requests().size();
  auto hard = call<std::shared_ptr<fskit::FSCreateLinkResult>>([&](auto reply) {
    // The link's target is the item from the newer creation above, so that reply has to stay alive
    // until here.
    newer->createLink(made.value()->newItem, hardName, newerRoot, kCaller, std::move(reply));
  });
  ASSERT_FALSE(hard.error);
  EXPECT_EQ(hard.value()->linkName, hardName);
  EXPECT_EQ(identitiesSince(peer, sent), kCallersIdentity);
  sent = peer.requests().size();
  auto plainHard = call<std::optional<FSFileName>>([&](auto reply) {
    older->createLink(std::get<0>(plain.values), hardName, olderRoot, std::move(reply));
  });
  ASSERT_FALSE(plainHard.error);
  EXPECT_EQ(plainHard.value(), hardName);
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>{fuse_opcode::FUSE_LINK});
  EXPECT_EQ(identitiesSince(peer, sent), kNobody);
}

// The server has made the change by the time a later step fails; the host
// still hears of the failure, and what the reply handed out is given back.
TEST_F(NamesTest, AFailureAfterTheServerMadeTheChangeIsStillReported) {
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(8, 40), 2);
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes());
  // Has no count, so it refuses the attribute change in both generations' creations.
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::error(EPERM));
  const auto name = FSFileName::withString("new");
  // A uid in the request is what makes a SETATTR follow the CREATE. With an empty request the
  // creation would succeed and the refusal would not be met.
  const auto owned = [] {
    auto request = nothingToSet();
    request->setUid(7);
    return request;
  };
  // The order matters: the file is made, its attributes are refused, and then the open handle and
  // the node reference are given back. All four are expected from both generations.
  const std::vector<fuse_opcode> undone{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_SETATTR, fuse_opcode::FUSE_RELEASE,
                                        fuse_opcode::FUSE_FORGET};
  auto sent = peer.requests().size();
  EXPECT_EQ(call<std::shared_ptr<fskit::FSCreateItemResult>>([&](auto reply) {
              newer->createItem(name, FSItemType::file, newerRoot, owned(), kCaller, std::move(reply));
            }).failure(),
            posix(EPERM));
  // The host's reply can come before the last clean-up request has reached the server, as FUSE
  // answers no FORGET. The list is therefore compared once four more requests have arrived.
  peer.awaitRequests(sent + undone.size());
  EXPECT_EQ(opcodesSince(sent), undone);
  sent = peer.requests().size();
  const OlderCreation refused = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createItem(name, FSItemType::file, olderRoot, owned(), std::move(reply));
  });
  EXPECT_EQ(refused.failure(), posix(EPERM));
  peer.awaitRequests(sent + undone.size());
  EXPECT_EQ(opcodesSince(sent), undone);

  // A rename whose attributes cannot be read back afterwards.
  fskit::FSRenameItemResult::setRequestedAttributes(FSItemAttribute::size);
  // Set up after the creations, so these answers serve the rename alone. The wanted size makes the
  // rename read attributes afterwards, and that GETATTR is the step that fails.
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(6)), 1);
  peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::bytes());
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::error(EIO));
  auto item = lookUpNewer(newerRoot, FSFileName::withString("a")).value()->foundItem;
  sent = peer.requests().size();
  EXPECT_EQ(call<std::shared_ptr<fskit::FSRenameItemResult>>([&](auto reply) {
              newer->renameItem(item, newerRoot, FSFileName::withString("a"), FSFileName::withString("b"), newerRoot,
                                nullptr, kCaller, std::move(reply));
            }).failure(),
            posix(EIO));
  const auto renamed = opcodesSince(sent);
  // Stops before the two indexed reads if fewer requests came. More than two are allowed.
  ASSERT_GE(renamed.size(), 2u);
  EXPECT_EQ(renamed[0], fuse_opcode::FUSE_RENAME);
  EXPECT_EQ(renamed[1], fuse_opcode::FUSE_GETATTR) << "the attributes asked for once the name had moved";
}

// The items are looked up while the volumes are still active, so the calls below carry valid items
// of the right volume and ENXIO can come from the deactivation alone. Twelve calls follow, six for
// each generation.
TEST_F(NamesTest, EveryNamesCallAfterDeactivationFailsWithENXIOAndSendsNothing) {
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(6)), 2);
  const auto file = lookUpNewer(newerRoot, FSFileName::withString("f")).value()->foundItem;
  const auto plainFile = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("f")).values);
  ASSERT_FALSE(call<>([&](auto reply) { newer->deactivateVolume({}, std::move(reply)); }).error);
  ASSERT_FALSE(call<>([&](auto reply) { older->deactivate({}, std::move(reply)); }).error);
  // Taken after both deactivations, so whatever they send in closing does not count against the
  // calls that follow.
  const auto sent = peer.requests().size();
  const auto name = FSFileName::withString("x");
  const auto gone = posix(ENXIO);

  EXPECT_EQ(lookUpNewer(newerRoot, name).failure(), gone);
  EXPECT_EQ(lookUpOlder(olderRoot, name).failure(), gone);
  EXPECT_EQ(call<std::shared_ptr<fskit::FSCreateItemResult>>([&](auto reply) {
              newer->createItem(name, FSItemType::file, newerRoot, nothingToSet(), kCaller, std::move(reply));
            }).failure(),
            gone);
  // The older generation is asked for a directory and the newer one for a file, so both kinds of
  // creation meet the closed volume.
  const OlderCreation directory = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createItem(name, FSItemType::directory, olderRoot, nothingToSet(), std::move(reply));
  });
  EXPECT_EQ(directory.failure(), gone);
  EXPECT_EQ(call<std::shared_ptr<fskit::FSCreateSymlinkResult>>([&](auto reply) {
              newer->createSymbolicLink(name, newerRoot, nothingToSet(), name, kCaller, std::move(reply));
            }).failure(),
            gone);
  const OlderCreation symbolic = call<FSItemRef, std::optional<FSFileName>>([&](auto reply) {
    older->createSymbolicLink(name, olderRoot, nothingToSet(), name, std::move(reply));
  });
  EXPECT_EQ(symbolic.failure(), gone);
  // The link's target is a file, since a directory would be refused with ENOTSUP for its type.
  EXPECT_EQ(call<std::shared_ptr<fskit::FSCreateLinkResult>>([&](auto reply) {
              newer->createLink(file, name, newerRoot, kCaller, std::move(reply));
            }).failure(),
            gone);
  EXPECT_EQ(call<std::optional<FSFileName>>([&](auto reply) {
              older->createLink(plainFile, name, olderRoot, std::move(reply));
            }).failure(),
            gone);
  EXPECT_EQ(call<std::shared_ptr<fskit::FSRemoveItemResult>>([&](auto reply) {
              newer->removeItem(file, FSFileName::withString("f"), newerRoot, kCaller, std::move(reply));
            }).failure(),
            gone);
  EXPECT_EQ(call<>([&](auto reply) {
              older->removeItem(plainFile, FSFileName::withString("f"), olderRoot, std::move(reply));
            }).failure(),
            gone);
  EXPECT_EQ(call<std::shared_ptr<fskit::FSRenameItemResult>>([&](auto reply) {
              newer->renameItem(file, newerRoot, FSFileName::withString("f"), name, newerRoot, nullptr, kCaller,
                                std::move(reply));
            }).failure(),
            gone);
  EXPECT_EQ(call<std::optional<FSFileName>>([&](auto reply) {
              older->renameItem(plainFile, olderRoot, FSFileName::withString("f"), name, olderRoot, nullptr,
                                std::move(reply));
            }).failure(),
            gone);
  // Checked once after all twelve calls, so a request sent by any of them would show here.
  EXPECT_EQ(peer.requests().size(), sent);
}

}  // namespace
}  // namespace quarn::fsmodule::adapters::testing
