// Listing directories against the scripted FUSE server: the directory
// handle kept across calls, the cookie and verifier rules, "." and "..",
// entries resolved by LOOKUP and given back in one BATCH_FORGET, a full
// packer, and READDIR replies that a hostile server spoils.

#include <gtest/gtest.h>

#include "fsmodule/volume/directory_listing.h"
#include "fsmodule/volume/tests/served_items.h"
#include "platform/fskit/errors.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSItemAttribute;
using fskit::FSItemType;
using Packer = fskit::FSCollectingDirectoryEntryPacker;

constexpr std::uint32_t DT_REG_ = 8, DT_DIR_ = 4, DT_UNKNOWN_ = 0;

// One READDIR record; `namelen` may lie about the name, and the padding to
// the next multiple of eight may be left out.
std::string dirent(std::uint64_t ino, std::uint64_t off, std::uint32_t type, std::string_view name,
                   std::optional<std::uint32_t> namelen = std::nullopt, bool padded = true) {
  // The header is 24 bytes, two fields of eight and two of four. An explicit namelen goes in as
  // given, so dirent(21, 6, DT_REG_, "bcd", 100) announces 100 bytes where 3 follow.
  fuse::fuse_dirent header{ino, off, namelen.value_or(static_cast<std::uint32_t>(name.size())), type};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes.append(name);
  // The padding is reckoned from the real name, whatever namelen says: "bcd" makes 24 + 3 = 27
  // bytes, and 5 zeros bring the record to 32. Without padding it stays at 27.
  if (padded) bytes.append(fuse::fuseDirentSize(name.size()) - sizeof(header) - name.size(), '\0');
  return bytes;
}

FuseAnswer readdirAnswer(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  return FuseAnswer::bytes({data, data + bytes.size()});
}

// One packed entry reduced to values that compare with ==; gtest prints it through operator<< when
// a comparison fails. The cookie is the off of the entry's own record, where a later READDIR goes
// on after it.
struct Packed {
  std::string name;
  FSItemType type;
  std::uint64_t id;
  std::uint64_t cookie;
  friend bool operator==(const Packed&, const Packed&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Packed& p) {
    return out << "{" << p.name << " " << int(p.type) << " " << p.id << " @" << p.cookie << "}";
  }
};

std::vector<Packed> packed(const Packer& packer) {
  std::vector<Packed> result;
  for (const auto& entry : packer.entries()) {
    result.push_back({entry.name.data(), entry.itemType, entry.itemID.rawValue, entry.nextCookie});
  }
  return result;
}

// A served volume whose listings go through list(), which notes each directory so that TearDown
// can close it. Tests queue the OPENDIR and READDIR answers one by one, in the order of the
// requests, before the listing that uses them.
class Listing : public ServedItems {
protected:
  void SetUp() override {
    serve();
    peer.on(fuse_opcode::FUSE_RELEASEDIR, FuseAnswer::bytes());
  }
  void TearDown() override {
    // Release the directory handles the listings left open.
    for (auto& directory : listed) runtime::blockingWait(volume->close(directory));
    ServedItems::TearDown();
  }

  // Lists `directory` (the root by default) into `packer`.
  fskit::FSDirectoryVerifier list(Packer& packer, fskit::FSDirectoryCookie cookie = 0,
                                  fskit::FSDirectoryVerifier verifier = 0, FSItemAttribute wanted = {},
                                  ItemRef directory = nullptr) {
    if (!directory) directory = root;
    // Noted before the call, so that a listing that throws after opening its directory is closed
    // too. A directory listed twice is noted twice and gets closed twice.
    listed.push_back(directory);
    return runtime::blockingWait(volume->enumerateDirectory(directory, cookie, verifier, wanted, packer,
                                                            passThrough<fskit::FSDirectoryVerifier>()));
  }
  // The failure of such a listing: an errno, or 4506 for the host's error.
  int listFailure(Packer& packer, fskit::FSDirectoryCookie cookie = 0, fskit::FSDirectoryVerifier verifier = 0,
                  FSItemAttribute wanted = {}) {
    try {
      list(packer, cookie, verifier, wanted);
      return 0;
    } catch (const system::Errno& error) {
      return error.value();
    } catch (const fskit::FSError& error) {
      // -1 matches no expected value, so another host error fails the test instead of passing for
      // 4506. Exceptions of other types go through.
      return error.is(fskit::FSErrorCode::invalidDirectoryCookie) ? 4506 : -1;
    }
  }
  void answerOpendir(std::uint64_t fh = 7, std::uint32_t openFlags = 0) {
    peer.on(fuse_opcode::FUSE_OPENDIR, FuseAnswer::record(openOut(fh, openFlags)), 1);
  }
  void answerReaddir(const std::string& bytes) { peer.on(fuse_opcode::FUSE_READDIR, readdirAnswer(bytes), 1); }
  // The BATCH_FORGET that follows every listing, as (node, nlookup) pairs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> batchForget(std::size_t from) {
    // First looks through what has already arrived; if the batch is not there, waits for one more
    // request and looks again. The batch goes out after the listing's answer, so list() may return
    // before it is seen. An empty result means a batch without pairs; a missing batch is a test
    // failure.
    for (int i = 0; i < 2; ++i) {
      const auto sent = since(from);
      for (const auto& request : sent) {
        if (request.opcode() != fuse_opcode::FUSE_BATCH_FORGET) continue;
        EXPECT_EQ(request.header.nodeid, 0u);
        EXPECT_EQ(request.header.uid, 0u);
        const auto in = request.record<fuse::fuse_batch_forget_in>();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> forgotten;
        for (std::uint32_t k = 0; k < in.count; ++k) {
          // The pairs follow the 8-byte fuse_batch_forget_in, 16 bytes each: pair 0 is at byte 8,
          // pair 1 at byte 24.
          const auto one = request.record<fuse::fuse_forget_one>(sizeof(in) + k * sizeof(fuse::fuse_forget_one));
          forgotten.emplace_back(one.nodeid, one.nlookup);
        }
        return forgotten;
      }
      // Counted from what was scanned: the batch may arrive meanwhile.
      peer.awaitRequests(from + sent.size() + 1);
    }
    ADD_FAILURE() << "no BATCH_FORGET";
    return {};
  }
  bool expired(const ItemRef& item) {
    return underWriteLocks({item}, [&]() -> runtime::Async<bool> { co_return item->cachedAttributesAreExpired(); });
  }

  std::vector<ItemRef> listed;
};

TEST_F(Listing, AFirstCallOpensTheDirectoryAndAnotherFirstCallReusesItsHandle) {
  answerOpendir(7);
  answerReaddir(dirent(1, 1, DT_DIR_, ".") + dirent(1, 2, DT_DIR_, "..") + dirent(20, 3, DT_REG_, "a"));
  answerReaddir("");
  Packer packer;
  const auto before = mark();
  // A first listing gets the verifier one above the initial value; a continuing call has to bring
  // it back along with its cookie.
  EXPECT_EQ(list(packer), fskit::FSDirectoryVerifierInitial + 1);
  // "." and ".." of the root have the identifiers 2 and 1, though both records say 1. Other
  // entries get the record's number plus two: 20 becomes 22.
  EXPECT_EQ(packed(packer), (std::vector<Packed>{{".", FSItemType::directory, 2, 1},
                                                 {"..", FSItemType::directory, 1, 2},
                                                 {"a", FSItemType::file, 22, 3}}));
  EXPECT_TRUE(batchForget(before).empty()) << "a listing without lookups still sends its batch";
  const auto sent = since(before);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(opcodes({sent.begin(), sent.begin() + 3}),
            (std::vector{fuse_opcode::FUSE_OPENDIR, fuse_opcode::FUSE_READDIR, fuse_opcode::FUSE_READDIR}));
  EXPECT_EQ(sent[0].record<fuse::fuse_open_in>().flags, 0u);
  const auto first = sent[1].record<fuse::fuse_read_in>();
  EXPECT_EQ(first.fh, 7u);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.size, 10240u);
  // The second READDIR starts at the off of the last record taken, 3; its empty reply ends the
  // directory.
  EXPECT_EQ(sent[2].record<fuse::fuse_read_in>().offset, 3u);
  EXPECT_TRUE(expired(root)) << "a listing leaves the directory's attributes stale";

  answerReaddir(dirent(21, 4, DT_REG_, "b"));
  answerReaddir("");
  Packer again;
  const auto second = mark();
  list(again);
  EXPECT_EQ(packed(again), (std::vector<Packed>{{"b", FSItemType::file, 23, 4}}));
  EXPECT_EQ(since(second, 2)[0].opcode(), fuse_opcode::FUSE_READDIR) << "the open handle is reused";
  // The handle is kept but the position is not: cookie 0 reads from offset 0 again, not from 3.
  EXPECT_EQ(since(second)[0].record<fuse::fuse_read_in>().offset, 0u);
}

TEST_F(Listing, CookiesAndVerifiersThatNameNoOpenListingAreRefusedBeforeAnyRequest) {
  Packer packer;
  const auto before = mark();
  EXPECT_EQ(listFailure(packer, 5, 0), 4506) << "an initial verifier with a later cookie";
  EXPECT_EQ(listFailure(packer, 5, 1), 4506) << "a continuing call on a directory never listed";
  // Up to two, not exactly two, because a batch may still be on its way when its call has
  // returned.
  EXPECT_TRUE(since(before).size() <= 2u);  // the batches of the two calls, nothing else
  for (const auto& request : since(before)) EXPECT_EQ(request.opcode(), fuse_opcode::FUSE_BATCH_FORGET);

  answerOpendir(9);
  answerReaddir(dirent(20, 3, DT_REG_, "a") + dirent(21, 4, DT_REG_, "b"));
  // With room for one entry, "a" is packed and "b" refused, which leaves a listing to be continued
  // at cookie 3. The next call uses that cookie, so only its verifier can be the cause of the
  // refusal.
  Packer one(1);
  const auto verifier = list(one);
  EXPECT_EQ(listFailure(packer, 3, verifier + 5), 4506) << "another verifier";

  auto file = lookupFile("file", 5);
  EXPECT_EQ(errnoOf([&] {
              runtime::blockingWait(volume->enumerateDirectory(file, 0, 0, {}, packer,
                                                               passThrough<fskit::FSDirectoryVerifier>()));
            }),
            ENOENT)
      << "a file is no directory";

  // The host closes the directory: a continuing call finds no listing.
  runtime::blockingWait(volume->close(root));
  // Marked after the close so that the RELEASEDIR does not count. Cookie 3 and the verifier were
  // good until then; the close ended their listing, and the call must not open a new one.
  const auto closed = mark();
  EXPECT_EQ(listFailure(packer, 3, verifier), 4506);
  for (const auto& request : since(closed)) EXPECT_EQ(request.opcode(), fuse_opcode::FUSE_BATCH_FORGET);
}

TEST_F(Listing, WantedAttributesSkipDotsAndResolveEveryEntryByLookup) {
  answerOpendir();
  answerReaddir(dirent(1, 1, DT_DIR_, ".") + dirent(1, 2, DT_DIR_, "..") + dirent(20, 3, DT_REG_, "a") +
                dirent(21, 4, DT_DIR_, "sub"));
  answerReaddir("");
  // The lookup answers with node 30 where the record says 20, so the expected identifier, 30 + 2 =
  // 32, shows which of the two was used.
  auto a = entryOut(30, 0100600);
  a.attr.size = 77;
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(a), 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(31, 040700)), 1);
  const FSItemAttribute wanted{FSItemAttribute::size, FSItemAttribute::parentID, FSItemAttribute::fileID,
                               FSItemAttribute::inhibitKernelOffloadedIO};
  Packer packer;
  const auto before = mark();
  list(packer, 0, 0, wanted);
  // The identifiers come from the lookups' attributes, not the records.
  EXPECT_EQ(packed(packer),
            (std::vector<Packed>{{"a", FSItemType::file, 32, 3}, {"sub", FSItemType::directory, 33, 4}}));
  const auto& attributes = *packer.entries()[0].attributes;
  EXPECT_EQ(attributes.validAttributes(), wanted);
  EXPECT_EQ(attributes.size(), 77u);
  EXPECT_EQ(attributes.parentID(), fskit::FSItemID::rootDirectory);
  EXPECT_TRUE(attributes.inhibitKernelOffloadedIO());
  EXPECT_EQ(batchForget(before), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{30, 1}, {31, 1}}));
  for (const auto& lookup : peer.requests(fuse_opcode::FUSE_LOOKUP)) EXPECT_EQ(lookup.header.nodeid, 1u);
  EXPECT_EQ(volume->itemStore.lookupCount({30, 0}), 0) << "listing makes no items";
}

TEST_F(Listing, RecordsWithoutANumberOrTypeAreResolvedByLookupAndVanishedOnesSkipped) {
  log::ScopedCapture capture;
  answerOpendir();
  answerReaddir(dirent(0xFFFFFFFF, 1, DT_REG_, "unnumbered") + dirent(40, 2, DT_UNKNOWN_, "untyped") +
                dirent(41, 3, DT_REG_, "gone") + dirent(42, 4, DT_REG_, "zero") + dirent(43, 5, DT_REG_, "kept"));
  answerReaddir("");
  // The four answers are used in the order of the lookups: two by the first listing, the ENOENT
  // and the node 0 by the second.
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(50, 0100644)), 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(51, 0120777)), 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::error(ENOENT), 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(FusePeer::entry(0)), 1);
  Packer packer;
  const auto before = mark();
  // Without wanted attributes only the first two need a lookup; the next
  // two are asked about below, with wanted attributes.
  list(packer);
  // Looked-up entries take their identifier from the lookup, 50 + 2 = 52 and 51 + 2 = 53, and
  // "untyped" gets its symlink type from mode 0120777. The others keep the record's number, 41 + 2
  // = 43. Cookies come from the records in both cases.
  EXPECT_EQ(packed(packer), (std::vector<Packed>{{"unnumbered", FSItemType::file, 52, 1},
                                                 {"untyped", FSItemType::symlink, 53, 2},
                                                 {"gone", FSItemType::file, 43, 3},
                                                 {"zero", FSItemType::file, 44, 4},
                                                 {"kept", FSItemType::file, 45, 5}}));
  EXPECT_EQ(batchForget(before), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 1}, {51, 1}}));

  // Drops the open handle, so that the next listing sends an OPENDIR and takes the answer queued
  // for it.
  runtime::blockingWait(volume->close(root));
  answerOpendir();
  answerReaddir(dirent(41, 3, DT_REG_, "gone") + dirent(42, 4, DT_REG_, "zero"));
  answerReaddir("");
  Packer wanted;
  const auto second = mark();
  list(wanted, 0, 0, FSItemAttribute::size);
  // ENOENT and an entry with node 0 both mean that the name is gone: it is left out, and the
  // listing goes on without an error.
  EXPECT_TRUE(packed(wanted).empty());
  EXPECT_TRUE(capture->contains("Directory entry has disappeared: gone"));
  EXPECT_TRUE(capture->contains("Directory entry has disappeared: zero"));
  EXPECT_TRUE(batchForget(second).empty()) << "nodeid 0 hands out no lookup";
}

TEST_F(Listing, AFailingLookupFailsTheListingAndStillGivesBackWhatWasLookedUp) {
  log::ScopedCapture capture;
  answerOpendir();
  answerReaddir(dirent(20, 1, DT_REG_, "a") + dirent(21, 2, DT_REG_, "b"));
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entryOut(30)), 1);
  peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::error(EACCES), 1);
  Packer packer;
  const auto before = mark();
  // The caller sees EIO; the server's own EACCES is only in the log. "a" was looked up before "b"
  // failed, so its node 30 must still be in the batch.
  EXPECT_EQ(listFailure(packer, 0, 0, FSItemAttribute::size), EIO);
  EXPECT_TRUE(capture->contains("Failed to look up directory entry: EACCES (13): Permission denied"));
  EXPECT_EQ(batchForget(before), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{30, 1}}));
  EXPECT_TRUE(expired(root));
}

TEST_F(Listing, AFullPackerEndsTheCallAndTheRefusedEntryIsReadAgainFromItsCookie) {
  answerOpendir();
  answerReaddir(dirent(20, 10, DT_REG_, "a") + dirent(21, 20, DT_REG_, "b") + dirent(22, 30, DT_REG_, "c"));
  // The packer takes "a" and "b" and refuses "c". The cookie to go on from is then that of "b",
  // 20, and not 30, or "c" would be lost.
  Packer two(2);
  const auto first = mark();
  const auto verifier = list(two);
  ASSERT_EQ(packed(two).size(), 2u);
  const auto cookie = packed(two).back().cookie;
  EXPECT_EQ(cookie, 20u);
  // The call's batch goes after its answer: counted from here, the next
  // call's requests would otherwise follow it.
  EXPECT_TRUE(batchForget(first).empty());

  // "c" is queued again because the rest of the first reply is not kept; the next call asks the
  // server from offset 20.
  answerReaddir(dirent(22, 30, DT_REG_, "c"));
  answerReaddir("");
  Packer rest;
  const auto before = mark();
  EXPECT_EQ(list(rest, cookie, verifier), verifier);
  EXPECT_EQ(packed(rest), (std::vector<Packed>{{"c", FSItemType::file, 24, 30}}));
  const auto sent = since(before, 2);
  EXPECT_EQ(sent[0].opcode(), fuse_opcode::FUSE_READDIR) << "the same handle, no new OPENDIR";
  EXPECT_EQ(sent[0].record<fuse::fuse_read_in>().offset, 20u);
}

TEST_F(Listing, SpoiledRepliesEndOrFailTheListingAndNeverLoop) {
  log::ScopedCapture capture;
  // failure is 0 or the expected errno; names are the entries packed before the listing ended, so
  // an EIO can still come with "a" already handed over.
  struct Case {
    const char* what;
    std::vector<std::string> replies;  // READDIR answers in order
    FSItemAttribute wanted;
    int failure;
    std::vector<std::string> names;
  };
  const std::string a = dirent(20, 5, DT_REG_, "a");
  // A record needs 24 bytes, so leftovers of 10 or 20 are none. The two spoiled "bcd" records take
  // 32 and 27 bytes: a name of 100 runs past the first, and the second lacks its 5 bytes of
  // padding. 24 + 0xFFFFFFFF is 23 in 32 bits, which would seem to fit. In the looping cases off
  // leads from 0 to 0, or from 0 to 9 and back; they want the size so that dots are skipped and no
  // names are expected.
  const Case cases[] = {
      {"a reply too short for a record ends the listing", {a, std::string(10, 'x')}, {}, 0, {"a"}},
      {"a bare header ends it too", {a, std::string(24, '\0')}, {}, 0, {"a"}},
      {"trailing bytes after the last record are dropped", {a + std::string(20, 'x'), ""}, {}, 0, {"a"}},
      {"a name running past the reply", {a + dirent(21, 6, DT_REG_, "bcd", 100)}, {}, EIO, {"a"}},
      {"a record whose padding runs past the reply", {a + dirent(21, 6, DT_REG_, "bcd", std::nullopt, false)}, {},
       EIO, {"a"}},
      {"a name length that wraps 32 bits", {dirent(21, 6, DT_REG_, "bcdefgh", 0xFFFFFFFF)}, {}, EIO, {}},
      {"a reply that leads back to where it was read from", {dirent(1, 0, DT_DIR_, "."), dirent(1, 0, DT_DIR_, ".")},
       FSItemAttribute::size, EIO, {}},
      {"replies that lead round in a circle", {dirent(1, 9, DT_DIR_, "."), dirent(1, 0, DT_DIR_, "..")},
       FSItemAttribute::size, EIO, {}},
      {"unusable names are skipped",
       {dirent(20, 1, DT_REG_, "x/y") + dirent(21, 2, DT_REG_, std::string("n\0l", 3)) + dirent(22, 3, DT_REG_, "") +
            dirent(23, 4, DT_REG_, "ok"),
        ""},
       {}, 0, {"ok"}},
  };
  for (const auto& c : cases) {
    // The close ends the listing of the case before, and comes while RELEASEDIR is still scripted.
    // Clearing the script then drops unread replies together with the standing answers, which have
    // to be put back.
    runtime::blockingWait(volume->close(root));
    peer.clearScript();
    peer.serveStandardVolume();
    peer.on(fuse_opcode::FUSE_RELEASEDIR, FuseAnswer::bytes());
    answerOpendir();
    for (const auto& reply : c.replies) answerReaddir(reply);
    Packer packer;
    EXPECT_EQ(listFailure(packer, 0, 0, c.wanted), c.failure) << c.what;
    std::vector<std::string> names;
    for (const auto& entry : packer.entries()) names.push_back(entry.name.data());
    EXPECT_EQ(names, c.names) << c.what;
    // Two READDIRs for each of the nine cases make 18, as no script has more than two replies; a
    // listing that went round for ever would exceed that.
    EXPECT_LE(peer.requests(fuse_opcode::FUSE_READDIR).size(), 2 * std::size(cases)) << c.what;
  }
  EXPECT_TRUE(capture->contains("Directory entry with an unusable name skipped: x/y"));
  EXPECT_TRUE(capture->contains("Directory entry with an unusable name skipped: n\\0l"));
}

TEST(DirectoryRecordReader, PadsEachRecordToEightBytes) {
  // 24 + 5 = 29 and 24 + 1 = 25 both round up to 32. A reader that advanced by 29 would look for
  // the second header three bytes early.
  const std::string bytes = dirent(20, 1, DT_REG_, "abcde") + dirent(21, 2, DT_REG_, "f");
  ASSERT_EQ(bytes.size(), 32u + 32u) << "24 + 5 is padded by 3";
  DirectoryRecordReader reader(channel::ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  EXPECT_EQ(reader.next()->name, "abcde");
  const auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "f");
  EXPECT_EQ(second->off, 2u);
  EXPECT_FALSE(reader.next());
}

}  // namespace
}  // namespace quarn::fsmodule
