// Extended attributes against the scripted FUSE server: the size query and
// the fetch, the splitting of a name list, the policy flags, removal as a
// SETXATTR without a value, and how failures are reported.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"
#include "fsmodule/volume/xattr_sizes.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using Policy = fskit::FSSetXattrPolicy;

// Lists, reads, sets and removes extended attributes through the volume and checks both the
// outcome and the requests behind it. Listing and reading take up to two requests of one opcode:
// the first asks with size 0 and is told a size, the second fetches that many bytes, so tests
// script two answers in a row, each good for one request. The fixture looks up one file as node 5,
// and its helpers block on the volume's calls for that file. A test takes mark() before it acts
// and looks at since() afterwards, which keeps the lookup and earlier cases out of its counts.
std::vector<std::byte> bytesOf(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

// The text after the first `from` bytes, used to skip the fixed record at the head of a payload.
// The length is given outright, so NULs inside are kept; `from` must not exceed the size, as the
// subtraction is unsigned.
std::string textOf(const std::vector<std::byte>& bytes, std::size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from);
}

// The answer to a size query: a record that announces a length and carries none of the data.
FuseAnswer sizeAnswer(std::uint32_t size) {
  fuse::fuse_getxattr_out out{};
  out.size = size;
  return FuseAnswer::record(out);
}

// An item the host holds that is none of the volume's.
class ForeignItem final : public fskit::FSItem {};

// Holds the one file the tests work on and turns the volume's asynchronous calls into plain ones
// that return the value or throw.
class Xattrs : public ServedItems {
protected:
  void SetUp() override {
    // The server must be up before the lookup, which is itself a request to it.
    serve();
    file = lookupFile("doc", 5);
  }

  std::vector<fskit::FSFileName> list() {
    return runtime::blockingWait(volume->xattrs(file, passThrough<std::vector<fskit::FSFileName>>()));
  }
  std::string value(const std::string& name) {
    return runtime::blockingWait(volume->xattr(fskit::FSFileName::withString(name), file, passThrough<std::string>()));
  }
  // A set has no result of its own, so the builder supplies `true`; a builder that gives no value
  // would make the call fail.
  void set(const std::string& name, std::optional<std::string> value, Policy policy) {
    runtime::blockingWait(volume->setXattr(fskit::FSFileName::withString(name), std::move(value), file, policy,
                                           ResultBuilder<void, bool>({}, [] { return std::optional<bool>(true); })));
  }
  // Reads the expiry mark while holding the file's write lock, from inside the coroutine that
  // underWriteLocks runs.
  bool expired() {
    return underWriteLocks({file}, [&]() -> runtime::Async<bool> { co_return file->cachedAttributesAreExpired(); });
  }

  std::shared_ptr<FileItem> file;
};

// Names end at a NUL or at the end of the bytes, so "a\0\0b" gives "a" and "b" although the last
// one is unterminated and an empty run lies between them. Duplicates stay, and bytes that are not
// valid UTF-8 pass through unchanged.
TEST_F(Xattrs, AListIsSplitAtEveryNulAndEmptyRunsGiveNoName) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  };
  // Each literal gives its length, because a string built without one would stop at the first NUL.
  const Case cases[] = {
      {std::string("a\0b\0", 4), {"a", "b"}},
      {std::string("a\0\0b", 4), {"a", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {std::string("\0", 1), {}},
      {std::string("\0user.x\0\0", 9), {"user.x"}},
      {std::string("a\0a\0", 4), {"a", "a"}},
      {std::string("\xff\xfe\0ok\0", 6), {"\xff\xfe", "ok"}},
  };
  for (const auto& c : cases) {
    peer.on(fuse_opcode::FUSE_LISTXATTR, sizeAnswer(static_cast<std::uint32_t>(c.bytes.size())), 1);
    peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::bytes(bytesOf(c.bytes)), 1);
    const auto before = mark();
    const auto names = list();
    std::vector<std::string> got;
    for (const auto& name : names) got.push_back(name.data());
    EXPECT_EQ(got, c.names) << fskit::FSFileName::withData(c.bytes).debugDescription();
    const auto sent = since(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].record<fuse::fuse_getxattr_in>().size, 0u);
    EXPECT_EQ(sent[0].payload.size(), sizeof(fuse::fuse_getxattr_in)) << "a list query carries no name";
    // The fetch asks for exactly the size announced by the first answer.
    EXPECT_EQ(sent[1].record<fuse::fuse_getxattr_in>().size, c.bytes.size());
    EXPECT_EQ(sent[1].header.nodeid, 5u);
  }
}

// An announced size of 0 already is the whole answer, so no fetch follows.
TEST_F(Xattrs, AnEmptyListOrValueCostsOneRequest) {
  peer.on(fuse_opcode::FUSE_LISTXATTR, sizeAnswer(0), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, sizeAnswer(0), 1);
  const auto before = mark();
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(value("user.empty"), "");
  EXPECT_EQ(opcodes(since(before)), (std::vector{fuse_opcode::FUSE_LISTXATTR, fuse_opcode::FUSE_GETXATTR}));
}

TEST_F(Xattrs, AValueIsQueriedThenFetchedByName) {
  peer.on(fuse_opcode::FUSE_GETXATTR, sizeAnswer(5), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::bytes(bytesOf("hello")), 1);
  const auto before = mark();
  EXPECT_EQ(value("user.greeting"), "hello");
  const auto sent = since(before);
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Both the query and the fetch carry the name with its closing NUL: 13 letters and 1 make 14.
    EXPECT_EQ(textOf(sent[i].payload, sizeof(fuse::fuse_getxattr_in)), std::string("user.greeting\0", 14));
    EXPECT_EQ(sent[i].record<fuse::fuse_getxattr_in>().position, 0u);
  }
  EXPECT_EQ(sent[0].record<fuse::fuse_getxattr_in>().size, 0u);
  EXPECT_EQ(sent[1].record<fuse::fuse_getxattr_in>().size, 5u);
}

// The announced size bounds what is read from the fetch. With 2 announced, "a\0b\0" is cut to
// "a\0" and gives one name; with 5 announced, "helloEXTRA" gives "hello".
TEST_F(Xattrs, BytesBeyondTheAnnouncedSizeAreIgnored) {
  peer.on(fuse_opcode::FUSE_LISTXATTR, sizeAnswer(2), 1);
  peer.on(fuse_opcode::FUSE_LISTXATTR, FuseAnswer::bytes(bytesOf(std::string("a\0b\0", 4))), 1);
  std::vector<std::string> names;
  for (const auto& name : list()) names.push_back(name.data());
  EXPECT_EQ(names, std::vector<std::string>{"a"});

  peer.on(fuse_opcode::FUSE_GETXATTR, sizeAnswer(5), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::bytes(bytesOf("helloEXTRA")), 1);
  EXPECT_EQ(value("user.greeting"), "hello");
}

// ENOSYS becomes ENOTSUP, other errnos of the server pass through, and an answer shorter than
// needed is ENXIO. The request count shows that no failure leads to another attempt, not even
// ERANGE for data that grew between query and fetch.
TEST_F(Xattrs, FailuresAreReportedAsTheFamilySaysAndNothingIsRetried) {
  struct Case {
    const char* what;
    fuse_opcode opcode;
    FuseAnswer query;
    // Empty where the query alone decides the outcome and no second request may go out.
    std::optional<FuseAnswer> fetch;
    bool listing;
    int expected;
    std::size_t requests;
  };
  // The limit is 1 << 25 bytes, that is 33554432. One byte more is refused with ERANGE straight
  // after the query, as is 0xFFFFFFFF.
  const Case cases[] = {
      {"list ENOSYS", fuse_opcode::FUSE_LISTXATTR, FuseAnswer::error(ENOSYS), std::nullopt, true, ENOTSUP, 1},
      {"get ENOSYS", fuse_opcode::FUSE_GETXATTR, FuseAnswer::error(ENOSYS), std::nullopt, false, ENOTSUP, 1},
      {"list grew", fuse_opcode::FUSE_LISTXATTR, sizeAnswer(4), FuseAnswer::error(ERANGE), true, ERANGE, 2},
      {"value grew", fuse_opcode::FUSE_GETXATTR, sizeAnswer(4), FuseAnswer::error(ERANGE), false, ERANGE, 2},
      {"list shrank", fuse_opcode::FUSE_LISTXATTR, sizeAnswer(4), FuseAnswer::bytes(bytesOf("ab")), true, ENXIO, 2},
      {"value shrank", fuse_opcode::FUSE_GETXATTR, sizeAnswer(4), FuseAnswer::bytes(bytesOf("ab")), false, ENXIO, 2},
      {"short size answer", fuse_opcode::FUSE_GETXATTR, FuseAnswer::bytes(bytesOf("abc")), std::nullopt, false, ENXIO,
       1},
      {"other errno", fuse_opcode::FUSE_GETXATTR, FuseAnswer::error(ENODATA), std::nullopt, false, ENODATA, 1},
      // Nothing is fetched, nor allocated, for more than the volume holds.
      {"list beyond the volume's limit", fuse_opcode::FUSE_LISTXATTR, sizeAnswer((1u << 25) + 1), std::nullopt, true,
       ERANGE, 1},
      {"value beyond the volume's limit", fuse_opcode::FUSE_GETXATTR, sizeAnswer(0xFFFFFFFF), std::nullopt, false,
       ERANGE, 1},
  };
  for (const auto& c : cases) {
    // An answer that one case left unused would otherwise be given to the next.
    peer.clearScript();
    peer.on(c.opcode, c.query, 1);
    if (c.fetch) peer.on(c.opcode, *c.fetch, 1);
    const auto before = mark();
    const int error = errnoOf([&] { c.listing ? (void)list() : (void)value("user.x"); });
    EXPECT_EQ(error, c.expected) << c.what;
    EXPECT_EQ(since(before).size(), c.requests) << c.what;
  }
}

// mustCreate sends flag 2 and mustReplace flag 4; alwaysSet, removal and the unknown policy 7 send
// 0. The body is the name, a NUL and then the value without a terminator, so "user.k" with "v1"
// takes 7 + 2 = 9 bytes.
TEST_F(Xattrs, PoliciesBecomeSetxattrFlagsAndTheValueFollowsTheName) {
  struct Case {
    Policy policy;
    std::optional<std::string> value;
    std::uint32_t size, flags;
    std::string rest;  // the body after the header
  };
  const Case cases[] = {
      {Policy::alwaysSet, "v1", 2, 0, std::string("user.k\0v1", 9)},
      {Policy::mustCreate, "v22", 3, 2, std::string("user.k\0v22", 10)},
      {Policy::mustReplace, "", 0, 4, std::string("user.k\0", 7)},
      {Policy(7), "z", 1, 0, std::string("user.k\0z", 8)},
      // Removal: the all-zero header and the name, whatever value is given.
      {Policy::deleteXattr, "ignored", 0, 0, std::string("user.k\0", 7)},
      {Policy::deleteXattr, std::nullopt, 0, 0, std::string("user.k\0", 7)},
      // Setting an empty value always is byte for byte a removal.
      {Policy::alwaysSet, "", 0, 0, std::string("user.k\0", 7)},
  };
  // Given without a count, so this one rule answers the set of every case.
  peer.on(fuse_opcode::FUSE_SETXATTR, FuseAnswer::bytes());
  for (const auto& c : cases) {
    const auto before = mark();
    set("user.k", c.value, c.policy);
    const auto sent = since(before);
    ASSERT_EQ(opcodes(sent), std::vector{fuse_opcode::FUSE_SETXATTR});
    const auto header = sent[0].record<fuse::fuse_setxattr_in>();
    EXPECT_EQ(header.size, c.size) << static_cast<int>(c.policy);
    EXPECT_EQ(header.flags, c.flags) << static_cast<int>(c.policy);
    EXPECT_EQ(header.position, 0u);
    EXPECT_EQ(header.padding, 0u);
    EXPECT_EQ(textOf(sent[0].payload, sizeof(fuse::fuse_setxattr_in)), c.rest) << static_cast<int>(c.policy);
    EXPECT_EQ(sent[0].header.nodeid, 5u);
  }
}

// Attributes read before a set may be stale after it, so success marks them expired. The
// successful set comes last, because once the mark is there the failures could no longer show that
// they leave it alone.
TEST_F(Xattrs, OnlyASuccessfulSetExpiresTheItemsAttributes) {
  ASSERT_FALSE(expired());
  peer.on(fuse_opcode::FUSE_SETXATTR, FuseAnswer::error(EEXIST), 1);
  EXPECT_EQ(errnoOf([&] { set("user.k", "v", Policy::mustCreate); }), EEXIST);
  EXPECT_FALSE(expired()) << "a refused set changes nothing";

  const auto before = mark();
  EXPECT_EQ(errnoOf([&] { set("user.k", std::nullopt, Policy::alwaysSet); }), EINVAL);
  EXPECT_TRUE(since(before).empty()) << "a set without a value is refused before sending";
  EXPECT_FALSE(expired());

  peer.on(fuse_opcode::FUSE_SETXATTR, FuseAnswer::error(ENOSYS), 1);
  EXPECT_EQ(errnoOf([&] { set("user.k", "v", Policy::alwaysSet); }), ENOTSUP);
  EXPECT_FALSE(expired());

  // The removal goes through the same SETXATTR path and expires the attributes just as a set does.
  peer.on(fuse_opcode::FUSE_SETXATTR, FuseAnswer::bytes(), 1);
  set("user.k", std::nullopt, Policy::deleteXattr);
  EXPECT_TRUE(expired());
}

// An item of another class fails with EIO and an empty name with EINVAL, both before anything is
// sent.
TEST_F(Xattrs, WhatNeverReachesTheServer) {
  const auto before = mark();
  auto foreign = std::make_shared<ForeignItem>();
  EXPECT_EQ(errnoOf([&] {
              runtime::blockingWait(volume->xattrs(foreign, passThrough<std::vector<fskit::FSFileName>>()));
            }),
            EIO);
  EXPECT_EQ(errnoOf([&] { value(""); }), EINVAL) << "an empty name";
  EXPECT_EQ(errnoOf([&] { set("", "v", Policy::alwaysSet); }), EINVAL);
  EXPECT_TRUE(since(before).empty());
}

// The size field has 32 bits. 0xFFFFFFFF still fits, while 0x100000000 would be cut to 0 and
// 0x100000001 to 1, so both are refused with E2BIG.
TEST(XattrSizes, AValueLongerThanTheSizeFieldCanTellIsTooBig) {
  struct Case {
    std::size_t bytes;
    int failure;
  };
  for (const Case c : {Case{0, 0}, Case{0xFFFFFFFF, 0}, Case{0x100000000, E2BIG}, Case{0x100000001, E2BIG}}) {
    // The inner check sees the size come back unchanged; for a size that is too big the call
    // throws before the comparison.
    EXPECT_EQ(errnoOf([&] { EXPECT_EQ(setxattrValueSize(c.bytes), c.bytes); }), c.failure) << c.bytes;
  }
}

TEST_F(Xattrs, TheBuildersFailuresAndAClosedChannel) {
  // Without a count, since both builders below need an answer. An announced size of 0 takes each
  // call to its builder after one request.
  peer.on(fuse_opcode::FUSE_LISTXATTR, sizeAnswer(0));
  auto nothing = ResultBuilder<std::vector<fskit::FSFileName>, int>({}, [](auto) { return std::optional<int>(); });
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->xattrs(file, nothing)); }), EIO);
  // An exception that carries no errno reaches the caller as ENXIO, whereas a builder without a
  // value gives EIO.
  auto throwing = ResultBuilder<std::vector<fskit::FSFileName>, int>(
      {}, [](auto) -> std::optional<int> { throw std::runtime_error("not an errno"); });
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->xattrs(file, throwing)); }), ENXIO);

  // A lost connection is the transport's errno, passed on.
  peer.on(fuse_opcode::FUSE_GETXATTR, sizeAnswer(3), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::closeConnection(), 1);
  EXPECT_EQ(errnoOf([&] { value("user.x"); }), ENODEV);
}

// Here the volume's own side closes the channel under a waiting fetch, which gives ENXIO; a
// connection closed by the server gives ENODEV.
TEST_F(Xattrs, AChannelClosedWhileTheFetchWaitsGivesENXIO) {
  peer.on(fuse_opcode::FUSE_GETXATTR, sizeAnswer(3), 1);
  peer.on(fuse_opcode::FUSE_GETXATTR, FuseAnswer::hang(), 1);
  const auto before = mark();
  // Runs beside the test, because the fetch is never answered and this thread has to do the
  // closing.
  auto reading = runtime::spawn(volume->xattr(fskit::FSFileName::withString("user.x"), file, passThrough<std::string>()));
  // Waits until query and fetch are both out. Deactivating earlier could end the read before the
  // fetch was waiting.
  peer.awaitRequests(before + 2);
  runtime::blockingWait(volume->deactivate({}));
  reading.blockUntilEnded();
  // The failure is kept in the ended task and thrown when its result is taken.
  EXPECT_EQ(errnoOf([&] { (void)reading.takeResult(); }), ENXIO);
}

}  // namespace
}  // namespace quarn::fsmodule
