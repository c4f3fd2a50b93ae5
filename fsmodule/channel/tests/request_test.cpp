/*
 * Checks how Request turns a list of body segments into a header and memory regions. The header
 * and neighbouring managed segments merge into one run, whose total size against the shared memory
 * threshold decides whether it is shareable; unmanaged segments stay separate regions over the
 * caller's memory. Other cases cover the process-wide counter behind the identifiers, reuse of
 * pooled regions, and the fallback when shared memory is refused. The threshold, the counter, the
 * shared pool and the resource limits are process-wide state, so tests that change them affect
 * those that run later.
 */
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fsmodule/channel/request.h"
#include "fsmodule/channel/tests/test_bytes.h"
#include "platform/memory/shared_memory.h"

namespace quarn::channel {
namespace {

using namespace quarn::fuse;
using Sharing = RawData::Sharing;

struct RegionShape {
  std::int64_t count;
  Sharing sharing;
  bool operator==(const RegionShape&) const = default;
};

// Reduces a body to the size and sharing of each region, in order. A region of another type fails
// the test but is still listed as private, so the comparison that follows can print the whole
// shape.
std::vector<RegionShape> shape(const Request& request) {
  std::vector<RegionShape> out;
  for (const auto& region : request.body().regions()) {
    const auto* raw = dynamic_cast<const RawData*>(region.get());
    EXPECT_NE(raw, nullptr);
    out.push_back({region->count(), raw ? raw->sharing() : Sharing::privateMemory});
  }
  return out;
}

BodySegment managedBytes(std::int64_t count) {
  return BodySegment::managed(count, [](MutableByteView out) { std::memset(out.data(), 0x5a, out.size()); });
}

// The counter starts at 1 only in a process that has made no request. GoogleTest runs suites named
// DeathTest ahead of the others, and the requests are made in the child, which reports through its
// exit code and leaves the parent's counter alone.
TEST(RequestDeathTest, FirstRequestOfAProcessIsOne) {
  EXPECT_EXIT(
      {
        auto first = Request::statfs();
        auto second = Request::destroy();
        std::_Exit(first.unique() == 1 && second.unique() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Request, UniqueSkipsZeroWhenTheCounterWraps) {
  // The first request takes the largest value; the increment then wraps to 0, which is passed
  // over, so the second gets 1. FUSE uses a zero identifier to mark notifications.
  Request::setNextUniqueForTesting(UINT64_MAX);
  auto last = Request::statfs();
  auto next = Request::statfs();
  EXPECT_EQ(last.unique(), UINT64_MAX);
  EXPECT_EQ(next.unique(), 1u);
  EXPECT_EQ(next.body().value<fuse_in_header>(0).unique, 1u);
}

TEST(Request, FixedRequests) {
  auto a = Request::statfs();
  auto b = Request::statfs();
  EXPECT_NE(a.unique(), b.unique());
  auto header = a.body().value<fuse_in_header>(0);
  // Without a body the message is the 40-byte header alone, addressed to node 1, the root in FUSE.
  EXPECT_EQ(header.len, 40u);
  EXPECT_EQ(header.opcode, 17u);
  EXPECT_EQ(header.nodeid, 1u);
  EXPECT_EQ(Request::destroy().body().value<fuse_in_header>(0).opcode, 38u);
  EXPECT_EQ(shape(a), (std::vector<RegionShape>{{40, Sharing::privateMemory}}));
}

TEST(Request, RunsCoalesceAndTheThresholdDecidesSharing) {
  std::vector<std::byte> payload(100000), empty;
  struct Case {
    const char* name;
    RequestBody body;
    std::vector<RegionShape> regions;
    std::uint32_t len;
  };
  // The header's 40 bytes count towards the first run: 40 + 65496 = 65536 reaches the threshold
  // and is shareable, while 65495 gives 65535 and stays private. An empty unmanaged segment adds
  // no region but still ends the run, so 40 and 8 stay apart; an empty managed copy does not, so
  // 40 + 4 become 44.
  Case cases[] = {
      {"no body", {}, {{40, Sharing::privateMemory}}, 40},
      {"managed, unmanaged, managed",
       {managedBytes(16), BodySegment::unmanagedSharable(payload), managedBytes(8)},
       {{56, Sharing::privateMemory}, {100000, Sharing::shareable}, {8, Sharing::privateMemory}},
       100064},
      {"run of exactly the threshold", {managedBytes(65496)}, {{65536, Sharing::shareable}}, 65536},
      {"run one below the threshold", {managedBytes(65495)}, {{65535, Sharing::privateMemory}}, 65535},
      {"empty unmanaged splits runs",
       {BodySegment::unmanagedSharable(empty), managedBytes(8)},
       {{40, Sharing::privateMemory}, {8, Sharing::privateMemory}},
       48},
      {"empty copy adds nothing",
       {BodySegment::managedCopy(std::vector<std::byte>{}), managedBytes(4)},
       {{44, Sharing::privateMemory}},
       44},
  };
  for (auto& c : cases) {
    // Node, user, group and process numbers all differ, so two swapped arguments would show up in
    // the header checks below.
    Request request(7, fuse_opcode::FUSE_WRITE, 501, 20, 99, nullptr, c.body);
    EXPECT_EQ(shape(request), c.regions) << c.name;
    auto header = request.body().value<fuse_in_header>(0);
    EXPECT_EQ(header.len, c.len) << c.name;
    EXPECT_EQ(request.body().count(), c.len) << c.name;
    EXPECT_EQ(header.uid, 501u);
    EXPECT_EQ(header.gid, 20u);
    EXPECT_EQ(header.pid, 99u);
    EXPECT_EQ(header.nodeid, 7u);
    EXPECT_EQ(header.padding, 0u);
  }
  // The unmanaged payload is the caller's memory itself.
  Request write(7, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr, {managedBytes(40), BodySegment::unmanagedSharable(payload)});
  // Equal addresses prove that nothing was copied, so the payload has to outlive the request.
  EXPECT_EQ(write.body().regions()[1]->bytes().data(), payload.data());
}

// A shareable run reuses its pool's regions without clearing them first,
// so the request itself writes every byte: zeros where a segment has no
// initializer, never what the region held before.
TEST(Request, AReusedRegionShowsNothingOfItsFormerRequest) {
  memory::SharedMemoryPool pool;
  constexpr std::int64_t kRun = 100000;
  {
    // The inner block destroys this request, which hands its region, filled with 0xee, back to the
    // pool before the next one is built.
    Request former(7, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                   {BodySegment::managed(kRun, [](MutableByteView out) { std::memset(out.data(), 0xee, out.size()); })}, pool);
  }
  Request next(7, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr, {BodySegment(BodySegment::Managed{kRun, nullptr})}, pool);
  // Without this check the test could pass on a fresh region, which is zero anyway.
  ASSERT_EQ(pool.statistics().regionsReused, 1u);
  const auto bytes = next.body().regions()[0]->bytes();
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kRun + 40));
  EXPECT_EQ(std::count(bytes.begin() + 40, bytes.end(), std::byte{0}), kRun);
}

TEST(Request, ThresholdIsASetting) {
  memory::setSharedMemoryThreshold(1024);
  Request small(1, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr, {managedBytes(2000)});
  // Restored before the shape is examined: the 2040-byte run stays shareable because the choice
  // was made at construction, under the limit of 1024.
  memory::setSharedMemoryThreshold(memory::kDefaultSharedMemoryThreshold);
  EXPECT_EQ(shape(small), (std::vector<RegionShape>{{2040, Sharing::shareable}}));
  // A shareable run is memfd memory that a peer can map.
  EXPECT_TRUE(memory::SharedMemoryRegistry::find(small.body().regions()[0]->bytes().data(), 2040));
}

// Without shared memory (here: a file-size limit below the memfd's size, and
// no pooled region to reuse) a run that would be shareable travels inline.
TEST(Request, ARunThatCannotGetSharedMemoryTravelsInline) {
  // A region kept for reuse would satisfy the request without creating a file, and the limit below
  // would never be hit.
  memory::SharedMemoryPool::shared().trim();
  struct sigaction ignore {};
  // The default action of SIGXFSZ ends the process; when it is ignored, the resize merely returns
  // an error that the code can handle.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction savedAction {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction), 0);  // the refused resize raises it
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
  // unchanged hard limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The optional lets the request be built while the limit holds and examined after it is lifted.
  std::optional<Request> large;
  large.emplace(1, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr, RequestBody{managedBytes(65496)});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &savedAction, nullptr), 0);

  EXPECT_EQ(shape(*large), (std::vector<RegionShape>{{65536, Sharing::privateMemory}}));
  EXPECT_FALSE(memory::SharedMemoryRegistry::find(large->body().regions()[0]->bytes().data(), 65536));
  auto bytes = testing::bytesOf(large->body());
  EXPECT_EQ(large->body().value<fuse_in_header>(0).len, 65536u);
  EXPECT_EQ(std::count(bytes.begin() + 40, bytes.end(), std::byte{0x5a}), 65496);
}

TEST(Request, SegmentsAreLaidOutInOrder) {
  // The body can also come from a callable that returns the segments.
  Request request(3, fuse_opcode::FUSE_MKDIR, 0, 0, 0, nullptr, [] {
    RequestBody body;
    body.push_back(BodySegment::managed<fuse_mkdir_in>([](fuse_mkdir_in& in) { in.mode = 0755; }));
    // The explicit length keeps the terminating zero as part of the name, 5 bytes rather than 4.
    body.push_back(BodySegment::managedCopy(std::string_view("name\0", 5)));
    const bool withExtra = false;
    if (withExtra) body.push_back(BodySegment::managedCopy("extra"));
    return body;
  });
  auto bytes = testing::bytesOf(request.body());
  ASSERT_EQ(bytes.size(), 40u + 8 + 5);
  EXPECT_EQ(request.body().value<fuse_mkdir_in>(40).mode, 0755u);
  // The initializer sets only the mode; the field it leaves out must read as zero.
  EXPECT_EQ(request.body().value<fuse_mkdir_in>(40).umask, 0u);
  EXPECT_EQ(std::memcmp(bytes.data() + 48, "name\0", 5), 0);
}

TEST(Request, ReplyBufferTravelsBesideTheBody) {
  std::vector<std::byte> readBuffer(131072);
  auto reply = RawData::shareableBuffer(readBuffer, RawData::Deallocator::none());
  Request read(9, fuse_opcode::FUSE_READ, 0, 0, 0, reply, {BodySegment::managed<fuse_read_in>()});
  EXPECT_EQ(read.reply(), reply);
  // The 40-byte header plus a 40-byte read record; the 131072 bytes of the reply buffer are not
  // counted.
  EXPECT_EQ(read.body().count(), 80);
}

TEST(Request, ConcurrentRequestsGetDistinctIdentifiers) {
  // Each thread fills its own list, sized before the threads start, so the identifier counter is
  // what they contend for. Four times 500 distinct values make 2000; a duplicate would shrink the
  // set.
  std::vector<std::vector<std::uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& list : seen)
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(Request::statfs().unique());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace quarn::channel
