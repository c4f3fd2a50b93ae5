// Creating items and links against the scripted FUSE server: the request
// and mode each type gets, the fall-back to MKNOD, the create's handle
// always released, and every lookup a reply hands out given back when a
// later step fails (the ledger check after each test sees to the balance).

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSItemAttribute;
using fskit::FSItemType;

// A CREATE answer: the entry, then the open handle.
FuseAnswer createAnswer(std::uint64_t node, std::uint64_t fh, std::uint32_t mode = 0100644, std::uint32_t openFlags = 0) {
  const auto entry = entryOut(node, mode);
  fuse::fuse_open_out opened{};
  opened.fh = fh;
  opened.open_flags = openFlags;
  // The two records lie back to back with nothing between them, as a CREATE reply has them. They
  // are copied bytewise because the answer is a plain byte buffer.
  std::vector<std::byte> body(sizeof(entry) + sizeof(opened));
  std::memcpy(body.data(), &entry, sizeof(entry));
  std::memcpy(body.data() + sizeof(entry), &opened, sizeof(opened));
  return FuseAnswer::bytes(std::move(body));
}

std::string textOf(const RecordedRequest& request, std::size_t from) {
  // Names follow the fixed record in the payload, so callers pass that record's size, or 0 where
  // there is none. The terminating NUL bytes are kept in the result. A start beyond the payload's
  // end would make the length wrap around.
  return std::string(reinterpret_cast<const char*>(request.payload.data()) + from, request.payload.size() - from);
}

// The fixture serves the volume and wraps the creating calls; tests script the reply, take a mark,
// call a wrapper and compare the requests sent since.
class Create : public ServedItems {
protected:
  void SetUp() override {
    serve();
    // A standing answer without a count, since each successful CREATE is followed by a RELEASE
    // that the tests would otherwise have to script.
    peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes());
  }
  Volume::CreateItemPayload create(const std::string& name, FSItemType type,
                                   fskit::FSItemSetAttributesRequest request = {}, FSItemAttribute wanted = {}) {
    // The call marks the attributes it applied in the request it is given. Passing the member
    // rather than the parameter lets a test read those marks afterwards, and leaves the caller's
    // own request unmarked for another use.
    lastRequest = std::move(request);
    return runtime::blockingWait(volume->createItem(fskit::FSFileName::withString(name), type, root, lastRequest,
                                                    passThrough<Volume::CreateItemPayload>(wanted)));
  }
  Volume::CreateItemPayload symlink(const std::string& name, const std::string& contents,
                                    fskit::FSItemSetAttributesRequest request = {}) {
    lastRequest = std::move(request);
    return runtime::blockingWait(volume->createSymbolicLink(fskit::FSFileName::withString(name), root, lastRequest,
                                                            fskit::FSFileName::withData(contents),
                                                            passThrough<Volume::CreateSymbolicLinkPayload>()));
  }
  Volume::CreateLinkPayload link(const ItemRef& item, const std::string& name, FSItemAttribute wanted = {}) {
    // Links are made in the root directory, so it is the root whose attributes a successful link
    // makes stale.
    return runtime::blockingWait(volume->createLink(item, fskit::FSFileName::withString(name), root,
                                                    passThrough<Volume::CreateLinkPayload>(wanted)));
  }
  // FORGETs sent after `from`, as (node, nlookup).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> forgets(const std::vector<RecordedRequest>& sent) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> result;
    for (const auto& request : sent) {
      if (request.opcode() == fuse_opcode::FUSE_FORGET) {
        result.emplace_back(request.header.nodeid, request.record<fuse::fuse_forget_in>().nlookup);
      }
    }
    return result;
  }
  // The item must be a FileItem: the cast gives null for other types, and that is not checked. The
  // handle is read under the item's write lock.
  bool holdsHandle(const ItemRef& item) {
    auto file = std::dynamic_pointer_cast<FileItem>(item);
    return underWriteLocks({item}, [&]() -> runtime::Async<bool> { co_return file->fileHandle != nullptr; });
  }

  // The request of the latest create or symlink, with its consumed marks; the next such call
  // overwrites it.
  fskit::FSItemSetAttributesRequest lastRequest;
};

// The RELEASE leaves before the call returns; the call does not wait for
// its answer, so it may reach the server a moment later.
TEST_F(Create, AFileIsCreatedExclusivelyAndItsHandleReleasedAsTheCallReturns) {
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(5, 42), 1);
  const auto before = mark();
  const auto payload = create("new", FSItemType::file);
  // The 2 makes the check wait for two requests. Without it, a RELEASE still on its way would be
  // missed.
  const auto sent = since(before, 2);
  ASSERT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_RELEASE}));
  const auto in = sent[0].record<fuse::fuse_create_in>();
  // The CREATE flags hold the bit 0x800 that the RELEASE flags below lack: 0xa02 against 0x202.
  // The handle is released with the flags it is kept under, not with those of the CREATE.
  EXPECT_EQ(in.flags, 0xa02u);
  // 0x81a4 is 0100644 in octal: a regular file with 0644, the mode used when the request names
  // none.
  EXPECT_EQ(in.mode, 0x81a4u);
  // The explicit length of 4 keeps the terminating NUL in the comparison; a plain literal would
  // stop before it.
  EXPECT_EQ(textOf(sent[0], sizeof(in)), std::string("new\0", 4));
  EXPECT_EQ(sent[1].record<fuse::fuse_release_in>().fh, 42u);
  EXPECT_EQ(sent[1].record<fuse::fuse_release_in>().flags, 0x202u);
  auto item = std::dynamic_pointer_cast<Item>(payload.newItem);
  ASSERT_TRUE(item);
  // The handle served the creation only, so the new item must not keep it; it has been released.
  EXPECT_FALSE(holdsHandle(item));
  EXPECT_TRUE(payload.newItemAttributes.validAttributes().isEmpty());
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 1) << "the lookup is the host's";
}

// A server slow to answer that RELEASE does not hold the create up: the
// call answers with the RELEASE still unanswered.
class CreateWithReleaseUnanswered : public Create {
protected:
  // Create::SetUp is left out on purpose of the script: its standing answer to RELEASE must not be
  // there, since this one RELEASE is to stay unanswered.
  void SetUp() override {
    serve();
    peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::hang(), 1);
  }
};

TEST_F(CreateWithReleaseUnanswered, TheCallAnswersWithoutWaitingForIt) {
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(5, 42), 1);
  const auto before = mark();
  // If the call waited for the RELEASE, it would not return here.
  create("new", FSItemType::file);
  EXPECT_EQ(opcodes(since(before, 2)), (std::vector{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_RELEASE}));
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 1) << "the lookup is the host's";
}

TEST_F(Create, ModesByTypeAndRequest) {
  struct Case {
    FSItemType type;
    std::optional<std::uint32_t> requested;
    fuse_opcode opcode;
    std::uint32_t mode;
  };
  // In octal the modes read: directory 040755 and fifo 010000 by default, so a fifo gets no
  // permissions unless asked. A requested mode has its type bits replaced: 0x41c0 (a directory's
  // 0700) becomes 0x81c0 for a file. The bit 0x10000, above the type bits, passes through
  // unchanged.
  const Case cases[] = {
      {FSItemType::directory, std::nullopt, fuse_opcode::FUSE_MKDIR, 0x41ed},
      {FSItemType::fifo, std::nullopt, fuse_opcode::FUSE_MKNOD, 0x1000},
      {FSItemType::socket, 0644, fuse_opcode::FUSE_MKNOD, 0xc1a4},
      {FSItemType::file, 0600, fuse_opcode::FUSE_CREATE, 0x8180},
      {FSItemType::file, 0x41c0, fuse_opcode::FUSE_CREATE, 0x81c0},
      {FSItemType::file, 0x181c0, fuse_opcode::FUSE_CREATE, 0x181c0},
  };
  std::uint64_t node = 10;
  for (const auto& c : cases) {
    // Cuts the last case's 0x181c0 to 0x81c0, so that the reply holds just type and permissions.
    const std::uint32_t replyMode = c.mode & 0xffff;
    if (c.opcode == fuse_opcode::FUSE_CREATE) {
      // The node number doubles as the handle. CREATE alone gets a handle in its reply; MKDIR and
      // MKNOD answer with the entry.
      peer.on(c.opcode, createAnswer(node, node, replyMode), 1);
    } else {
      peer.on(c.opcode, FuseAnswer::record(entryOut(node, replyMode)), 1);
    }
    fskit::FSItemSetAttributesRequest request;
    if (c.requested) request.setMode(*c.requested);
    const auto before = mark();
    create("n" + std::to_string(node), c.type, request);
    const auto sent = since(before);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].opcode(), c.opcode);
    // Each opcode has its own record with the mode in a different place, so the payload must be
    // read as the record that was sent.
    const auto mode = c.opcode == fuse_opcode::FUSE_CREATE  ? sent[0].record<fuse::fuse_create_in>().mode
                      : c.opcode == fuse_opcode::FUSE_MKDIR ? sent[0].record<fuse::fuse_mkdir_in>().mode
                                                            : sent[0].record<fuse::fuse_mknod_in>().mode;
    EXPECT_EQ(mode, c.mode) << int(c.type);
    // The mode counts as consumed only if the request named one; a default leaves no mark.
    EXPECT_EQ(lastRequest.wasAttributeConsumed(FSItemAttribute::mode), c.requested.has_value());
    for (const auto& request : sent) EXPECT_NE(request.opcode(), fuse_opcode::FUSE_SETATTR) << "the mode went along";
    ++node;
  }
}

TEST_F(Create, WithoutCreateFilesAreMadeWithMknodFromThenOn) {
  peer.on(fuse_opcode::FUSE_CREATE, FuseAnswer::error(ENOSYS), 1);
  // Two MKNOD answers but a single CREATE answer: the first file tries CREATE, gets ENOSYS and
  // falls back, and the second goes to MKNOD directly. Another CREATE would show up in the list of
  // opcodes.
  peer.on(fuse_opcode::FUSE_MKNOD, FuseAnswer::record(entryOut(5)), 1);
  peer.on(fuse_opcode::FUSE_MKNOD, FuseAnswer::record(entryOut(6)), 1);
  const auto before = mark();
  create("a", FSItemType::file);
  create("b", FSItemType::file);
  const auto sent = since(before);
  EXPECT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_MKNOD, fuse_opcode::FUSE_MKNOD}));
  // MKNOD makes regular files too, so the type bits must be in the mode, the same 0100644 that
  // CREATE would have carried.
  EXPECT_EQ(sent[1].record<fuse::fuse_mknod_in>().mode, 0x81a4u);
  EXPECT_TRUE(volume->isCreateInhibited.load());
}

TEST_F(Create, AnEnosysToTheFallBackIsFinalAndMkdirsNeverSetsTheSwitch) {
  // ENOSYS to MKDIR says nothing about CREATE, so files may still be created the usual way
  // afterwards.
  peer.on(fuse_opcode::FUSE_MKDIR, FuseAnswer::error(ENOSYS), 1);
  EXPECT_EQ(errnoOf([&] { create("d", FSItemType::directory); }), ENOSYS);
  EXPECT_FALSE(volume->isCreateInhibited.load());
  peer.on(fuse_opcode::FUSE_CREATE, FuseAnswer::error(ENOSYS), 1);
  peer.on(fuse_opcode::FUSE_MKNOD, FuseAnswer::error(ENOSYS), 1);
  EXPECT_EQ(errnoOf([&] { create("f", FSItemType::file); }), ENOSYS);
  // The switch follows CREATE's own ENOSYS and stays set although the fall-back failed too.
  EXPECT_TRUE(volume->isCreateInhibited.load());
}

TEST_F(Create, ASetattrRefusedAfterCreateReleasesTheHandleThenForgetsTheNode) {
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(5, 42), 1);
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::error(EPERM), 1);
  fskit::FSItemSetAttributesRequest request;
  // CREATE has no field for owner or group, so a request naming them costs a SETATTR once the item
  // exists.
  request.setUid(501);
  request.setGid(20);
  const auto before = mark();
  EXPECT_EQ(errnoOf([&] { create("owned", FSItemType::file, request); }), EPERM);
  const auto sent = since(before, 4);
  // The undo runs backwards: the handle, obtained last, goes first, and the node's lookup is given
  // back after it. The other order would release a handle on a node already forgotten.
  ASSERT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_SETATTR,
                                        fuse_opcode::FUSE_RELEASE, fuse_opcode::FUSE_FORGET}));
  const auto setattr = sent[1].record<fuse::fuse_setattr_in>();
  EXPECT_EQ(setattr.valid, fuse::FATTR_UID | fuse::FATTR_GID | fuse::FATTR_FH);
  EXPECT_EQ(setattr.fh, 42u) << "the create's handle";
  EXPECT_EQ(forgets(sent), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 1}}));
  // The store's count must drop with the server's, or a later lookup of node 5 would start from a
  // wrong count.
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 0);

  // After MKDIR there is no handle to name.
  peer.on(fuse_opcode::FUSE_MKDIR, FuseAnswer::record(entryOut(6, 040755)), 1);
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::record(attrOut(6, 040755, 0, 60)), 1);
  const auto second = mark();
  // The same request can be used again, because the earlier call marked the fixture's copy and not
  // this one.
  create("dir", FSItemType::directory, request);
  const auto made = since(second);
  ASSERT_EQ(opcodes(made), (std::vector{fuse_opcode::FUSE_MKDIR, fuse_opcode::FUSE_SETATTR}));
  EXPECT_EQ(made[1].record<fuse::fuse_setattr_in>().valid, fuse::FATTR_UID | fuse::FATTR_GID);
}

TEST_F(Create, AnOwnerOrGroupTheNewItemHasAlreadyIsNotSetAgain) {
  // The answers name owner 0 and group 0, as the request's identity made them.
  struct Case {
    const char* name;
    FSItemType type;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t setattrValid;  // 0: no SETATTR
  };
  // Only the value that differs is sent: gid 20 against the 0 held gives FATTR_GID, uid 501 gives
  // FATTR_UID. FATTR_FH joins in for the file alone, whose CREATE left a handle open; a directory
  // has none.
  const Case cases[] = {
      {"both-held", FSItemType::file, 0, 0, 0},
      {"group-differs", FSItemType::file, 0, 20, fuse::FATTR_GID | fuse::FATTR_FH},
      {"owner-differs", FSItemType::directory, 501, 0, fuse::FATTR_UID},
      {"link-held", FSItemType::symlink, 0, 0, 0},
  };
  std::uint64_t node = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++node;
    const std::uint32_t mode = c.type == FSItemType::file ? 0100644 : c.type == FSItemType::directory ? 040755 : 0120777;
    fskit::FSItemSetAttributesRequest request;
    request.setUid(c.uid);
    request.setGid(c.gid);
    if (c.type == FSItemType::file) {
      peer.on(fuse_opcode::FUSE_CREATE, createAnswer(node, node, mode), 1);
    } else {
      peer.on(c.type == FSItemType::directory ? fuse_opcode::FUSE_MKDIR : fuse_opcode::FUSE_SYMLINK,
              FuseAnswer::record(entryOut(node, mode)), 1);
    }
    // An answer is scripted only where a SETATTR is due, so an unwanted one would find no answer
    // as well as fail the count below.
    if (c.setattrValid != 0) peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::record(attrOut(node, mode, 0, 60)), 1);
    const auto before = mark();
    if (c.type == FSItemType::symlink) {
      symlink(c.name, "target", request);
    } else {
      create(c.name, c.type, request);
    }
    const auto sent = since(before);
    std::vector<RecordedRequest> setattrs;
    // The SETATTRs are picked out because a file's RELEASE may or may not have arrived by now.
    for (const auto& r : sent) {
      if (r.opcode() == fuse_opcode::FUSE_SETATTR) setattrs.push_back(r);
    }
    if (c.setattrValid == 0) {
      EXPECT_TRUE(setattrs.empty());
    } else {
      ASSERT_EQ(setattrs.size(), 1u);
      EXPECT_EQ(setattrs[0].record<fuse::fuse_setattr_in>().valid, c.setattrValid);
    }
    // A value the item already has counts as applied, so the host sees it consumed even when no
    // SETATTR was sent.
    EXPECT_TRUE(lastRequest.wasAttributeConsumed(FSItemAttribute::uid));
    EXPECT_TRUE(lastRequest.wasAttributeConsumed(FSItemAttribute::gid));
  }
}

TEST_F(Create, RepliesThatNameTheRootOrAnotherTypeFailAndGiveBackWhatTheyHandedOut) {
  log::ScopedCapture capture;
  // Node 1 is the root, which cannot be a newly created item. The open handle in the reply is real
  // all the same and must be released, but no FORGET follows, as the root's lookups are not
  // counted.
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(1, 41), 1);
  const auto before = mark();
  EXPECT_EQ(errnoOf([&] { create("root", FSItemType::file); }), EIO);
  EXPECT_TRUE(capture->contains("Create operation returned the root node"));
  EXPECT_EQ(opcodes(since(before, 2)), (std::vector{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_RELEASE}));

  // The mode says directory where a file was asked for. Unlike the root, node 7 did get a lookup
  // from this reply, so a FORGET follows the RELEASE.
  peer.on(fuse_opcode::FUSE_CREATE, createAnswer(7, 43, 040755), 1);
  const auto second = mark();
  EXPECT_EQ(errnoOf([&] { create("dir?", FSItemType::file); }), EIO);
  EXPECT_TRUE(capture->contains("Unexpected item type directory"));
  EXPECT_EQ(opcodes(since(second, 3)),
            (std::vector{fuse_opcode::FUSE_CREATE, fuse_opcode::FUSE_RELEASE, fuse_opcode::FUSE_FORGET}));

  // A CREATE answer cut after its entry: the lookup it handed out goes back.
  peer.on(fuse_opcode::FUSE_CREATE, FuseAnswer::record(entryOut(8)), 1);
  const auto third = mark();
  // Which error comes is left open. A ConsumableError is turned into an Errno so that errnoOf can
  // report it, and any number but 0 passes.
  EXPECT_NE(errnoOf([&] {
              try {
                create("short", FSItemType::file);
              } catch (const channel::ConsumableError&) {
                throw system::Errno(EBADMSG);
              }
            }),
            0);
  // No handle could be read from the short reply, so the two requests awaited are the CREATE and
  // the FORGET.
  EXPECT_EQ(forgets(since(third, 2)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8, 1}}));
}

TEST_F(Create, ASymbolicLinkCarriesItsNameAndContentsAndItsModeFollowsInASetattr) {
  peer.on(fuse_opcode::FUSE_SYMLINK, FuseAnswer::record(entryOut(5, 0120755)), 1);
  peer.on(fuse_opcode::FUSE_SETATTR, FuseAnswer::record(attrOut(5, 0120700, 3, 60)), 1);
  fskit::FSItemSetAttributesRequest request;
  // SYMLINK carries no mode, unlike CREATE, MKDIR and MKNOD, so even a mode on its own needs a
  // SETATTR.
  request.setMode(0700);
  const auto before = mark();
  symlink("a", "b/c", request);
  const auto sent = since(before);
  ASSERT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_SYMLINK, fuse_opcode::FUSE_SETATTR}));
  // The payload has no fixed record: name, NUL, contents, NUL, which makes 1 + 1 + 3 + 1 = 6
  // bytes.
  EXPECT_EQ(textOf(sent[0], 0), std::string("a\0b/c\0", 6));
  // The SETATTR holds the permissions as requested, without a symbolic link's type bits.
  EXPECT_EQ(sent[1].record<fuse::fuse_setattr_in>().mode, 0700u);
  EXPECT_EQ(sent[1].record<fuse::fuse_setattr_in>().valid, fuse::FATTR_MODE);

  const auto refused = mark();
  // Empty contents are refused before anything is sent.
  EXPECT_EQ(errnoOf([&] { symlink("empty", ""); }), EINVAL);
  EXPECT_TRUE(since(refused).empty());
}

TEST_F(Create, HardLinks) {
  log::ScopedCapture capture;
  auto file = lookupFile("file", 5);
  auto folder = lookup("folder", entryOut(6, 040755));
  const auto before = mark();
  // A directory cannot be hard linked, and this is decided from the item's type without asking the
  // server.
  EXPECT_EQ(errnoOf([&] { link(folder, "x"); }), ENOTSUP);
  EXPECT_TRUE(since(before).empty());

  // Success: one more lookup of the very item, both items stale.
  peer.on(fuse_opcode::FUSE_LINK, FuseAnswer::record(entryOut(5)), 1);
  // A link changes the directory and the item's link count, so each generation must rise by one
  // and the cached attributes of both be fetched anew.
  const auto rootBefore = root->attributeGeneration(), fileBefore = file->attributeGeneration();
  const auto linking = mark();
  EXPECT_EQ(link(file, "again").linkName.data(), "again");
  const auto sent = since(linking);
  ASSERT_EQ(opcodes(sent), std::vector{fuse_opcode::FUSE_LINK});
  EXPECT_EQ(sent[0].record<fuse::fuse_link_in>().oldnodeid, 5u);
  // One lookup from lookupFile and one from the LINK reply, both counted on the same item.
  EXPECT_EQ(volume->itemStore.lookupCount({5, 0}), 2);
  EXPECT_EQ(root->attributeGeneration(), rootBefore + 1);
  EXPECT_EQ(file->attributeGeneration(), fileBefore + 1);

  // A reply naming another node gives that node's lookup back.
  peer.on(fuse_opcode::FUSE_LINK, FuseAnswer::record(entryOut(9)), 1);
  // The reply names node 9 where node 5 was linked. The 2 awaits the LINK and the FORGET that
  // returns node 9's lookup.
  const auto wrong = mark();
  EXPECT_EQ(errnoOf([&] { link(file, "other"); }), EIO);
  EXPECT_TRUE(capture->contains("Unexpected hard link node returned"));
  EXPECT_EQ(forgets(since(wrong, 2)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{9, 1}}));

  // The host links an item the store no longer holds: no stop, EIO, and the
  // server's lookup goes back.
  auto gone = lookupFile("gone", 10);
  runtime::blockingWait(volume->reclaimItem(gone));
  peer.on(fuse_opcode::FUSE_LINK, FuseAnswer::record(entryOut(10)), 1);
  const auto stale = mark();
  EXPECT_EQ(errnoOf([&] { link(gone, "stale"); }), EIO);
  EXPECT_EQ(forgets(since(stale, 2)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 1}}));
  // The failed link must not bring the item back into the store.
  EXPECT_EQ(volume->itemStore.lookupCount({10, 0}), 0);

  // The host still holds an item that the store has since replaced by a new
  // one of the same node: when the link fails after the store counted it,
  // the lookup given back is the store's item's, not the stale one's.
  auto old = lookupFile("old", 11);
  runtime::blockingWait(volume->reclaimItem(old));
  // The same node is looked up again, which gives the store a new object while the test still
  // holds the old one.
  auto current = lookupFile("old", 11);
  peer.on(fuse_opcode::FUSE_LINK, FuseAnswer::record(entryOut(11)), 1);
  const auto replaced = mark();
  // This builder yields no result, which makes the call fail at its very end, after the store has
  // counted the LINK's lookup. Only then does the undo have to find the right item.
  auto nothing = ResultBuilder<Volume::CreateLinkPayload, int>({}, [](auto) { return std::optional<int>(); });
  EXPECT_EQ(errnoOf([&] {
              runtime::blockingWait(volume->createLink(old, fskit::FSFileName::withString("linked"), root, nothing));
            }),
            EIO);
  EXPECT_EQ(forgets(since(replaced, 2)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{11, 1}}));
  // The count went from 1 to 2 with the link and back to 1 with the undo. Had the undo gone by the
  // stale object, the extra lookup would have stayed.
  EXPECT_EQ(volume->itemStore.lookupCount({11, 0}), 1) << "the host's lookup of the current item";
}

}  // namespace
}  // namespace quarn::fsmodule
