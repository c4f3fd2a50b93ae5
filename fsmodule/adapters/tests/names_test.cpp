// Lookup, creation, removal and rename through both generations: the FUSE
// requests each call causes, the identity they carry, and the replies.

#include "fsmodule/adapters/tests/adapter_fixture.h"

namespace quarn::fsmodule::adapters::testing {
namespace {

using fskit::FSFileName;
using fskit::FSItemAttribute;
using fskit::FSItemRef;

using NamesTest = TwoGenerationsTest;

TEST_F(NamesTest, ALookupRepliesWithTheItemAndTheNameAsGivenAndCarriesTheCallerOnTheNewerGeneration) {
  fskit::FSLookupItemResult::setRequestedAttributes(FSItemAttribute::size | FSItemAttribute::parentID);
  auto answer = FusePeer::entry(7);
  answer.attr.size = 99;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(answer), 4);
  const auto name = FSFileName::withData("Caf\xc3\xa9");
  const auto sent = peer.requests().size();

  auto found = lookUpNewer(newerRoot, name);
  ASSERT_FALSE(found.error);
  EXPECT_EQ(found.value()->itemName, name);
  EXPECT_EQ(std::dynamic_pointer_cast<Item>(found.value()->foundItem)->nodeID.identifier, 7u);
  EXPECT_EQ(found.value()->itemAttributes.size(), 99u);
  EXPECT_EQ(found.value()->itemAttributes.parentID(), fskit::FSItemID::rootDirectory);
  EXPECT_EQ(lookUpNewer(newerRoot, name).value()->foundItem, found.value()->foundItem);  // one object per node

  auto plain = lookUpOlder(olderRoot, name);
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(std::get<1>(plain.values), name);
  EXPECT_NE(std::get<0>(plain.values), nullptr);
  EXPECT_EQ(lookUpOlder(olderRoot, name).value(), std::get<0>(plain.values));

  const auto lookups = peer.requests(fuse_opcode::FUSE_LOOKUP);
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>(4, fuse_opcode::FUSE_LOOKUP));  // no GETATTR
  EXPECT_EQ(std::tuple(lookups[0].header.uid, lookups[0].header.gid), std::tuple(501u, 20u));
  EXPECT_EQ(std::tuple(lookups[2].header.uid, lookups[2].header.gid), std::tuple(0u, 0u));
}

TEST_F(NamesTest, LookupAnswersNamingNoNodeOrTheRootAreFailures) {
  log::ScopedCapture capture;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(0)), 2);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(1, 0, kDirectoryMode)), 2);
  const auto name = FSFileName::withString("x");
  EXPECT_EQ(lookUpNewer(newerRoot, name).failure(), posix(ENOENT));
  auto plain = lookUpOlder(olderRoot, name);
  EXPECT_EQ(plain.failure(), posix(ENOENT));
  EXPECT_EQ(std::get<0>(plain.values), nullptr);
  EXPECT_FALSE(std::get<1>(plain.values));
  EXPECT_EQ(lookUpNewer(newerRoot, name).failure(), posix(EIO));
  EXPECT_EQ(lookUpOlder(olderRoot, name).failure(), posix(EIO));
  EXPECT_TRUE(capture->contains("FUSE_LOOKUP returned the root node"));
  EXPECT_EQ(lookUpNewer(foreignItem(), name).failure(), posix(EIO));
}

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
  EXPECT_EQ(opcodesSince(sent),
            (std::vector<fuse_opcode>{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_MKNOD, fuse_opcode::FUSE_MKNOD}));
}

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

TEST_F(NamesTest, AHardLinkToADirectoryIsRefusedWithoutARequest) {
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(5, 0, kDirectoryMode)), 2);
  auto directory = lookUpNewer(newerRoot, FSFileName::withString("d")).value()->foundItem;
  auto plainDirectory = std::get<0>(lookUpOlder(olderRoot, FSFileName::withString("d")).values);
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

TEST_F(NamesTest, RemovalFollowsTheItemsTypeAndTheOlderGenerationSendsNothingElse) {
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
  EXPECT_EQ(call<std::shared_ptr<fskit::FSRemoveItemResult>>([&](auto reply) {
              newer->removeItem(file, FSFileName::withString("x"), foreignItem(), kCaller, std::move(reply));
            }).failure(),
            posix(ENOENT));
  EXPECT_EQ(peer.requests().size(), sent + 2);
}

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

TEST_F(NamesTest, ARenameIsExclusiveOnlyWithoutAReplacedItemOnAServerThatGrantedIt) {
  auto granting = served<SequoiaVolume>(1u << 26);
  auto root = call<FSItemRef>([&](auto reply) { granting->activate({}, std::move(reply)); }).value();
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

  const auto renames = peer.requests(fuse_opcode::FUSE_RENAME);
  ASSERT_EQ(renames.size(), 4u);
  EXPECT_EQ(opcodesSince(sent), std::vector<fuse_opcode>(4, fuse_opcode::FUSE_RENAME));
  std::vector<std::uint32_t> flags;
  for (const auto& r : renames) flags.push_back(r.record<fuse::fuse_rename_in>().flags);
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{4, 0, 0, 0}));
  EXPECT_EQ(call<std::optional<FSFileName>>([&](auto reply) {
              older->renameItem(foreignItem(), olderRoot, newName, newName, olderRoot, nullptr, std::move(reply));
            }).failure(),
            posix(EIO));
}

}  // namespace
}  // namespace quarn::fsmodule::adapters::testing
