// Directory enumeration, extended attributes and synchronizing through both
// generations.

#include <cstring>
#include <functional>

#include "fsmodule/adapters/tests/adapter_fixture.h"

namespace quarn::fsmodule::adapters::testing {
namespace {

using fskit::FSFileName;
using fskit::FSItemAttribute;
using fskit::FSItemRef;

using Bytes = std::vector<std::byte>;

// Copies exactly `text.size()` bytes, so NULs inside the text survive. Attribute name lists depend
// on this: their callers pass a `std::string` built with an explicit length, since a plain literal
// would end at its first NUL.
Bytes bytesOf(std::string_view text) {
  return Bytes(reinterpret_cast<const std::byte*>(text.data()), reinterpret_cast<const std::byte*>(text.data()) + text.size());
}

// READDIR records: (ino, off, type, name) each.
struct Record {
  // `off` is the cookie to continue from after this record, not the record's own position: "a"
  // below has off 3 and is expected back with `nextCookie` 3.
  std::uint64_t ino, off;
  std::uint32_t type;
  std::string name;
};
// Builds a READDIR reply body. Each record is the fixed header followed by the name without a
// terminator, and takes `fuseDirentSize` bytes. Whatever that reserves beyond header and name
// stays zero from the resize.
Bytes records(const std::vector<Record>& list) {
  Bytes out;
  for (const auto& r : list) {
    fuse::fuse_dirent d{r.ino, r.off, static_cast<std::uint32_t>(r.name.size()), r.type};
    // The start is kept as an offset because the resize may move the buffer, which would leave an
    // earlier pointer dangling.
    const std::size_t at = out.size();
    out.resize(at + fuse::fuseDirentSize(r.name.size()));
    std::memcpy(out.data() + at, &d, sizeof(d));
    std::memcpy(out.data() + at + sizeof(d), r.name.data(), r.name.size());
  }
  return out;
}

using ListingTest = TwoGenerationsTest;

// Two calls share one opened directory: the first stops when the packer is full, the second
// resumes with the cookie and verifier that the first one produced. The continuation has to reuse
// the open handle and must not lose "b", which the server already sent once.
TEST_F(ListingTest, AListingOpensTheDirectoryOnceAndContinuesFromTheLastPackedCookie) {
  fuse::fuse_open_out opened{};
  opened.fh = 31;
  peer.on(fuse_opcode::FUSE_OPENDIR, FuseAnswer::record(opened));
  const auto page = records({{1, 1, 4, "."}, {1, 2, 4, ".."}, {7, 3, 8, "a"}, {8, 4, 8, "b"}});
  // A count of 1 makes an answer serve a single request, so READDIR answers queued later take over
  // in order. The OPENDIR answer above has no count and stays in place.
  peer.on(fuse_opcode::FUSE_READDIR, FuseAnswer::bytes(page), 1);
  auto packer = std::make_shared<fskit::FSCollectingDirectoryEntryPacker>(3);  // refuses "b"
  auto first = call<std::shared_ptr<fskit::FSEnumerateDirectoryResult>>([&](auto reply) {
    newer->enumerateDirectory(newerRoot, 0, 0, std::nullopt, packer, kCaller, std::move(reply));
  });
  ASSERT_FALSE(first.error);
  // The verifier handed out here has to come back with a nonzero cookie; the second call passes it
  // on for that reason.
  EXPECT_EQ(first.value()->verifier, fskit::FSDirectoryVerifierInitial + 1);
  ASSERT_EQ(packer->entries().size(), 3u);
  // Both dot records carry inode 1, yet they must get different item IDs, so the IDs of "." and
  // ".." cannot simply be the inode from the record.
  EXPECT_EQ(packer->entries()[0].itemID, fskit::FSItemID::rootDirectory);  // "." is the directory itself
  EXPECT_EQ(packer->entries()[1].itemID, fskit::FSItemID::parentOfRoot);
  EXPECT_EQ(packer->entries()[2].name, FSFileName::withString("a"));
  EXPECT_EQ(packer->entries()[2].nextCookie, 3u);

  // The refused entry is read again from the last packed entry's cookie.
  peer.on(fuse_opcode::FUSE_READDIR, FuseAnswer::bytes(records({{8, 4, 8, "b"}})), 1);
  // An empty reply marks the end of the directory. Without it the second listing would have no way
  // to learn that "b" was the last entry.
  peer.on(fuse_opcode::FUSE_READDIR, FuseAnswer::bytes(), 1);
  auto rest = std::make_shared<fskit::FSCollectingDirectoryEntryPacker>();
  auto second = call<std::shared_ptr<fskit::FSEnumerateDirectoryResult>>([&](auto reply) {
    newer->enumerateDirectory(newerRoot, 3, first.value()->verifier, std::nullopt, rest, kCaller, std::move(reply));
  });
  ASSERT_FALSE(second.error);
  ASSERT_EQ(rest->entries().size(), 1u);
  EXPECT_EQ(rest->entries()[0].name, FSFileName::withString("b"));
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_OPENDIR).size(), 1u);
  const auto reads = peer.requests(fuse_opcode::FUSE_READDIR);
  ASSERT_GE(reads.size(), 3u);
  // The first read belongs to the first call and uses handle 31 from the OPENDIR reply. The second
  // read starts at offset 3, the cookie of "a", although the server had already delivered "b" with
  // cookie 4: what the packer refused is not kept.
  EXPECT_EQ(reads[0].record<fuse::fuse_read_in>().size, 10240u);
  EXPECT_EQ(reads[0].record<fuse::fuse_read_in>().fh, 31u);
  EXPECT_EQ(reads[1].record<fuse::fuse_read_in>().offset, 3u);
  EXPECT_EQ(reads[0].header.uid, 501u);
  peer.awaitRequests(peer.requests().size());
}

// Covers both ways a continuation can be invalid: a verifier of 99 with cookie 0 on the newer
// interface, and cookie 5 with verifier 0 on the older one. Both have to fail before any directory
// is opened.
TEST_F(ListingTest, AVerifierOrCookieThatFitsNoListingIsTheHostsOwnErrorAndOnlyTheBatchForgetGoesOut) {
  const auto sent = peer.requests().size();
  auto packer = std::make_shared<fskit::FSCollectingDirectoryEntryPacker>();
  auto wrongVerifier = call<std::shared_ptr<fskit::FSEnumerateDirectoryResult>>([&](auto reply) {
    newer->enumerateDirectory(newerRoot, 0, 99, std::nullopt, packer, kCaller, std::move(reply));
  });
  EXPECT_EQ(wrongVerifier.failure(), (HostError{std::string(fskit::FSKitErrorDomain), 4506, ""}));
  auto wrongCookie = call<fskit::FSDirectoryVerifier>([&](auto reply) {
    older->enumerateDirectory(olderRoot, 5, 0, std::nullopt, packer, std::move(reply));
  });
  EXPECT_EQ(wrongCookie.failure(), (HostError{std::string(fskit::FSKitErrorDomain), 4506, ""}));
  // The older reply delivers a verifier alongside the error, and on failure it has to be 0.
  EXPECT_EQ(wrongCookie.value(), 0u);
  // Waits for the forgets before counting, since they may reach the peer after the reply has
  // reached the caller. One is expected per refused call, and the one inspected carries a count of
  // 0, so it names no nodes.
  peer.awaitRequests(sent + 2);
  const auto forgets = peer.requests(fuse_opcode::FUSE_BATCH_FORGET);
  ASSERT_EQ(forgets.size(), 2u);
  EXPECT_EQ(forgets[0].record<fuse::fuse_batch_forget_in>().count, 0u);
  // The total grew by exactly the two forgets, which rules out an OPENDIR or READDIR for either
  // refused call.
  EXPECT_EQ(peer.requests().size(), sent + 2);

  // A directory none of ours: ENOENT, and nothing at all is sent.
  EXPECT_EQ(call<fskit::FSDirectoryVerifier>([&](auto reply) {
              older->enumerateDirectory(foreignItem(), 0, 0, std::nullopt, packer, std::move(reply));
            }).failure(),
            posix(ENOENT));
  EXPECT_EQ(peer.requests().size(), sent + 2);
}

TEST_F(ListingTest, AReplyWhoseRecordRunsPastItsEndIsEIO) {
  peer.on(fuse_opcode::FUSE_OPENDIR, FuseAnswer::record(fuse::fuse_open_out{}));
  // The buffer is sized for the three-byte name "abc"; then only the header is overwritten, so it
  // claims 4000 name bytes that the reply does not contain. A parser trusting that length would
  // read past the end.
  auto lying = records({{7, 3, 8, "abc"}});
  fuse::fuse_dirent d{7, 3, 4000, 8};  // a name far longer than the reply
  std::memcpy(lying.data(), &d, sizeof(d));
  peer.on(fuse_opcode::FUSE_READDIR, FuseAnswer::bytes(lying), 1);
  auto packer = std::make_shared<fskit::FSCollectingDirectoryEntryPacker>();
  auto result = call<fskit::FSDirectoryVerifier>([&](auto reply) {
    older->enumerateDirectory(olderRoot, 0, 0, std::nullopt, packer, std::move(reply));
  });
  EXPECT_EQ(result.failure(), posix(EIO));
  EXPECT_TRUE(packer->entries().empty());
  peer.awaitRequests(peer.requests().size());
}

using XattrTest = TwoGenerationsTest;

// Reading takes a size request and then a data request. The three queued answers are used in
// order: size 5, the five bytes, then size 0 for the second attribute. A size of 0 ends the
// exchange, so the total is 2 + 1 = 3 requests.
TEST_F(XattrTest, ValuesAndNamesComeInTwoStepsAndAnEmptySizeInOne) {
  fuse::fuse_getxattr_out size{};
  size.size = 5;
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::record(size), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::bytes(bytesOf("value")), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::record(fuse::fuse_getxattr_out{}), 1);
  auto value = call<std::shared_ptr<fskit::FSGetXattrResult>>([&](auto reply) {
    newer->getXattr(FSFileName::withString("user.a"), newerRoot, kCaller, std::move(reply));
  });
  ASSERT_FALSE(value.error);
  EXPECT_EQ(value.value()->xattrValue, "value");
  auto empty = call<std::optional<std::string>>(
      [&](auto reply) { older->getXattr(FSFileName::withString("user.b"), olderRoot, std::move(reply)); });
  // An attribute that exists but is empty is an empty string, not a missing optional.
  EXPECT_EQ(empty.value(), "");
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETXATTR).size(), 3u);

  // Both lists must yield "a" and "b". The first has an empty name between two NULs, which is
  // skipped; the second lacks the final NUL, so its last name ends with the data. The explicit
  // lengths 5 and 3 keep the embedded NULs.
  const std::string listings[] = {std::string("a\0\0b\0", 5), std::string("a\0b", 3)};
  for (const auto& listing : listings) {
    fuse::fuse_getxattr_out listSize{};
    listSize.size = static_cast<std::uint32_t>(listing.size());
    peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::record(listSize), 1);
    peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::bytes(bytesOf(listing)), 1);
    auto names = call<std::optional<std::vector<FSFileName>>>(
        [&](auto reply) { older->listXattrs(olderRoot, std::move(reply)); });
    ASSERT_FALSE(names.error);
    EXPECT_EQ(*names.value(), (std::vector<FSFileName>{FSFileName::withString("a"), FSFileName::withString("b")}));
  }
  peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::record(fuse::fuse_getxattr_out{}), 1);
  auto none = call<std::shared_ptr<fskit::FSListXattrsResult>>(
      [&](auto reply) { newer->listXattrs(newerRoot, kCaller, std::move(reply)); });
  ASSERT_FALSE(none.error);
  EXPECT_TRUE(none.value()->xattrNames.empty());
  const auto lists = peer.requests(fuse_opcode::FUSE_LISTXATTR);
  // Two lists at two requests each, plus one size request for the empty list, make five. The last
  // came through the newer interface, so its header carries the caller's uid.
  EXPECT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists.back().header.uid, 501u);
}

struct SetCase {
  fskit::FSSetXattrPolicy policy;
  bool withValue;
  std::optional<std::uint32_t> flags;  // none: refused with EINVAL, nothing sent
};

TEST_F(XattrTest, EachPolicySendsOneSetxattrWithItsFlagsAndDeletionSendsNoValue) {
  // Registered without a count because every accepted row below sends its own SETXATTR.
  peer.on(fuse_opcode::FUSE_SETXATTR, FuseAnswer::bytes());
  using P = fskit::FSSetXattrPolicy;
  // Every policy except deletion needs a value and is refused without one. Deletion is accepted
  // either way, and a value passed with it must not reach the server.
  const SetCase cases[] = {
      {P::alwaysSet, true, 0u},   {P::mustCreate, true, 2u},   {P::mustReplace, true, 4u},
      {P::deleteXattr, true, 0u}, {P::deleteXattr, false, 0u}, {P::alwaysSet, false, std::nullopt},
      {P::mustCreate, false, std::nullopt}, {P::mustReplace, false, std::nullopt},
  };
  const auto name = FSFileName::withString("user.k");
  for (const auto& c : cases) {
    const auto before = peer.requests(fuse_opcode::FUSE_SETXATTR).size();
    std::optional<fskit::FSData> value;
    if (c.withValue) value = fskit::FSData(std::string("val"));
    auto result = call<>([&](auto reply) { older->setXattr(name, value, olderRoot, c.policy, std::move(reply)); });
    const auto sets = peer.requests(fuse_opcode::FUSE_SETXATTR);
    if (!c.flags) {
      EXPECT_EQ(result.failure(), posix(EINVAL));
      EXPECT_EQ(sets.size(), before);
      continue;
    }
    ASSERT_FALSE(result.error);
    ASSERT_EQ(sets.size(), before + 1);
    const auto in = sets.back().record<fuse::fuse_setxattr_in>();
    const bool deleting = c.policy == P::deleteXattr;
    EXPECT_EQ(in.flags, *c.flags);
    EXPECT_EQ(in.size, deleting ? 0u : 3u);
    // After the fixed record come the name, its NUL and then the value. For "user.k" with "val"
    // that is 6 + 1 + 3 = 10 bytes; a deletion stops after 7. The lengths are explicit because a
    // NUL sits inside the expected string.
    const std::string tail(reinterpret_cast<const char*>(sets.back().payload.data()) + sizeof(in),
                           sets.back().payload.size() - sizeof(in));
    EXPECT_EQ(tail, deleting ? std::string("user.k\0", 7) : std::string("user.k\0val", 10));
  }
  auto newerResult = call<std::shared_ptr<fskit::FSSetXattrResult>>([&](auto reply) {
    newer->setXattr(name, fskit::FSData(std::string("v")), newerRoot, P::alwaysSet, kCaller, std::move(reply));
  });
  ASSERT_FALSE(newerResult.error);
  EXPECT_FALSE(newerResult.value()->freeSpace);
}

// The server's ENOSYS must not reach the host as it is: reading, deleting and listing each turn it
// into ENOTSUP.
TEST_F(XattrTest, AServerWithoutExtendedAttributesMakesEveryCallENOTSUP) {
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::error(ENOSYS));
  peer.on(fuse_opcode::FUSE_SETXATTR, FuseAnswer::error(ENOSYS));
  peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::error(ENOSYS));
  const auto name = FSFileName::withString("user.k");
  EXPECT_EQ(call<std::optional<std::string>>([&](auto reply) { older->getXattr(name, olderRoot, std::move(reply)); })
                .failure(),
            posix(ENOTSUP));
  EXPECT_EQ(call<>([&](auto reply) {
              older->setXattr(name, std::nullopt, olderRoot, fskit::FSSetXattrPolicy::deleteXattr, std::move(reply));
            }).failure(),
            posix(ENOTSUP));
  EXPECT_EQ(call<std::shared_ptr<fskit::FSListXattrsResult>>(
                [&](auto reply) { newer->listXattrs(newerRoot, kCaller, std::move(reply)); })
                .failure(),
            posix(ENOTSUP));
}

TEST_F(XattrTest, SizesAboveTheVolumesLimitAreRefusedAndBytesBeyondTheAnnouncedSizeAreIgnored) {
  fuse::fuse_getxattr_out huge{};
  // One byte over 32 MiB. The announced size alone must end the call with ERANGE, before the data
  // is requested.
  huge.size = (1u << 25) + 1;
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::record(huge), 1);
  peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::record(huge), 1);
  const auto name = FSFileName::withString("user.k");
  EXPECT_EQ(call<std::optional<std::string>>([&](auto reply) { older->getXattr(name, olderRoot, std::move(reply)); })
                .failure(),
            posix(ERANGE));
  EXPECT_EQ(call<std::optional<std::vector<FSFileName>>>([&](auto reply) { older->listXattrs(olderRoot, std::move(reply)); })
                .failure(),
            posix(ERANGE));
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETXATTR).size(), 1u);  // no second request
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_LISTXATTR).size(), 1u);

  // The server announces 3 bytes but sends 6. The value "longer" is cut to "lon", and the list is
  // cut to "a", NUL, "b", so "c" disappears while the now unterminated "b" still counts as a name.
  fuse::fuse_getxattr_out three{};
  three.size = 3;
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::record(three), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::bytes(bytesOf("longer")), 1);
  peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::record(three), 1);
  peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::bytes(bytesOf(std::string("a\0b\0c\0", 6))), 1);
  auto value = call<std::optional<std::string>>([&](auto reply) { older->getXattr(name, olderRoot, std::move(reply)); });
  ASSERT_FALSE(value.error);
  EXPECT_EQ(value.value(), "lon");
  auto names =
      call<std::optional<std::vector<FSFileName>>>([&](auto reply) { older->listXattrs(olderRoot, std::move(reply)); });
  ASSERT_FALSE(names.error);
  EXPECT_EQ(*names.value(), (std::vector<FSFileName>{FSFileName::withString("a"), FSFileName::withString("b")}));
}

// A server that never answers one request about an item, whose caller then
// goes away (the host cancels the call): the call stops waiting, the server
// is asked to give the request up, and the item is let go of, so that the
// next call about it is served.
TEST_F(XattrTest, ACallWhoseCallerWentAwayLetsGoOfItsItemWhenTheServerNeverAnswers) {
  // Each `start` wraps the typed reply into one taking `shared_ptr<void>`, so a single loop can
  // drive calls with different result types.
  const struct {
    const char* call;
    fuse_opcode unanswered;
    std::function<void(fskit::FSReplyHandler<std::shared_ptr<void>>)> start;
  } cases[] = {
      {"xattr read", fuse_opcode::FUSE_GETXATTR,
       [&](auto reply) {
         newer->getXattr(FSFileName::withString("user.a"), newerRoot, kCaller,
                         [reply](std::shared_ptr<fskit::FSGetXattrResult> result, std::exception_ptr error) {
                           reply(result, error);
                         });
       }},
      {"listing", fuse_opcode::FUSE_OPENDIR,
       [&](auto reply) {
         newer->enumerateDirectory(
             newerRoot, 0, 0, std::nullopt, std::make_shared<fskit::FSCollectingDirectoryEntryPacker>(8), kCaller,
             [reply](std::shared_ptr<fskit::FSEnumerateDirectoryResult> result, std::exception_ptr error) {
               reply(result, error);
             });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    peer.on(c.unanswered, FuseAnswer::hang(), 1);
    const std::size_t before = peer.requests().size();
    auto cancellation = std::make_shared<fskit::FSCallCancellation>();
    // The cancellation is bound only while the call is being started. Unbinding it right
    // afterwards keeps the later `listXattrs` from being tied to a call that was already
    // cancelled.
    fskit::FSCallCancellation::bindCurrent(cancellation);
    auto pending = begin<std::shared_ptr<void>>(c.start);
    fskit::FSCallCancellation::bindCurrent(nullptr);
    // Cancelling waits until the request has reached the peer; otherwise there might be nothing
    // yet for an interrupt to refer to.
    peer.awaitRequests(before + 1);
    cancellation->cancel();
    EXPECT_TRUE(pending.wait().error);

    const auto asked = peer.requests(c.unanswered);
    // The second new request is the interrupt, and it has to name the `unique` of the request left
    // hanging.
    peer.awaitRequests(before + 2);
    const auto interrupts = peer.requests(fuse_opcode::FUSE_INTERRUPT);
    ASSERT_FALSE(interrupts.empty());
    EXPECT_EQ(interrupts.back().record<fuse::fuse_interrupt_in>().unique, asked.back().header.unique);

    // The item is free again: a call that takes it alone is served.
    peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::record(fuse::fuse_getxattr_out{}), 1);
    auto names = call<std::shared_ptr<fskit::FSListXattrsResult>>(
        [&](auto reply) { newer->listXattrs(newerRoot, kCaller, std::move(reply)); });
    EXPECT_FALSE(names.error);
  }
}

TEST_F(TwoGenerationsTest, SynchronizingCarriesNoCallerAndFailsWithoutAChannel) {
  // Counted as a difference because STATFS requests may already have been sent before the test
  // body runs.
  const auto sent = peer.requests(fuse_opcode::FUSE_STATFS).size();
  EXPECT_FALSE(call<>([&](auto reply) { newer->synchronize(fskit::FSSyncFlags::wait, std::move(reply)); }).error);
  EXPECT_FALSE(call<>([&](auto reply) { older->synchronize(fskit::FSSyncFlags::wait, std::move(reply)); }).error);
  const auto statfs = peer.requests(fuse_opcode::FUSE_STATFS);
  ASSERT_EQ(statfs.size(), sent + 2);
  // `synchronize` takes no caller, so its STATFS goes out with uid and gid 0, unlike the calls
  // given `kCaller`.
  EXPECT_EQ(std::tuple(statfs.back().header.uid, statfs.back().header.gid), std::tuple(0u, 0u));
  // Deactivating comes last because the older side cannot synchronize afterwards: the same call
  // that succeeded above now fails with ENXIO.
  ASSERT_FALSE(call<>([&](auto reply) { older->deactivate({}, std::move(reply)); }).error);
  EXPECT_EQ(call<>([&](auto reply) { older->synchronize(fskit::FSSyncFlags(), std::move(reply)); }).failure(),
            posix(ENXIO));
}

}  // namespace
}  // namespace quarn::fsmodule::adapters::testing
