/*
 * Checks how messages travel over an XPC connection, from the shape of one encoded dictionary up
 * to whole conversations with a live FUSE process. The first group calls encode and decode
 * directly, so it needs no peer. The rest start a peer process, put a Channel or a bare transport
 * on its endpoint, and compare answers, errors and memory use with what the peer was asked to do.
 * Wrapper transports sit between the channel and the real transport to count lost connections or
 * record handled answers. In the peer tests the process is created before the channel and outlives
 * it, and reading or changing the channel needs it opened first.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fsmodule/channel/tests/peer_process.h"
#include "fsmodule/channel/tests/test_bytes.h"
#include "fsmodule/channel/tests/test_pattern.h"
#include "fsmodule/channel/xpc_data.h"
#include "fsmodule/channel/xpc_transport.h"
#include "platform/runtime/direct_resume.h"
#include "platform/runtime/main.h"
#include "platform/runtime/spawn.h"
#include "platform/log/logger.h"
#include "platform/memory/shared_memory.h"
#include "platform/system/errno.h"
#include "tests/support/build_tree.h"
#include "tests/support/heap_in_use.h"

namespace quarn::channel {
namespace {

using namespace quarn::fuse;

// The dictionary the transport sends, lending to a peer of its own.
xpc::Object encode(const Message& message) {
  // The pool is new for each call, so no region counts as lent to another peer through it. The
  // loans die with the temporary result, which is enough for looking at the dictionary's shape but
  // not for sending it.
  memory::SharedMemoryPool peer;
  return XPCTransport::encode(message, peer).dictionary;
}

// ---- the wire, without a peer ------------------------------------------------

TEST(XPCTransportWire, RequestsBecomeDataAndSharedMemoryElements) {
  Request init(0, fuse_opcode::FUSE_INIT, 0, 0, 0, nullptr, {BodySegment::managed<fuse_init_in>()});
  auto message = encode(init);
  EXPECT_EQ(message.keys(), (std::vector<std::string>{"body"}));
  auto body = message.get("body");
  ASSERT_EQ(body.count(), 1u);
  EXPECT_TRUE(body.at(0).is(xpc::Type::data));
  // The header and the managed segment share one region: 40 bytes of fuse_in_header plus 16 of
  // fuse_init_in make 56.
  EXPECT_EQ(body.at(0).length(), 56u);

  auto payload = memory::SharedMemoryPool::shared().allocate(1 << 20);
  auto readBuffer = memory::SharedMemoryPool::shared().allocate(131072);
  ASSERT_TRUE(payload && readBuffer);
  Request write(2, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                {BodySegment::managed<fuse_write_in>(),
                 BodySegment::unmanagedSharable(ByteView{payload->data(), payload->size()})});
  body = encode(write).get("body");
  ASSERT_EQ(body.count(), 2u);
  // Again one inline region, 40 bytes of header plus 40 of fuse_write_in. The payload stays a
  // separate element because it is lent, not copied in behind the header.
  EXPECT_EQ(body.at(0).length(), 80u);
  ASSERT_TRUE(body.at(1).is(xpc::Type::array));
  EXPECT_TRUE(body.at(1).at(0).is(xpc::Type::sharedMemory));
  // A lent element is the pair of shared memory and byte count, so the peer knows how much of the
  // mapping belongs to the message.
  EXPECT_EQ(body.at(1).at(1).int64Value(), 1 << 20);

  auto reply = RawData::shareableBuffer(MutableByteView{readBuffer->data(), readBuffer->size()},
                                        RawData::Deallocator::none());
  Request read(2, fuse_opcode::FUSE_READ, 0, 0, 0, reply, {BodySegment::managed<fuse_read_in>()});
  // The destination of a READ travels under its own key beside the body, in the same pair form,
  // because the peer writes to it instead of reading it.
  auto replyElement = encode(read).get("reply");
  ASSERT_TRUE(replyElement.is(xpc::Type::array));
  EXPECT_TRUE(replyElement.at(0).is(xpc::Type::sharedMemory));
  EXPECT_EQ(replyElement.at(1).int64Value(), 131072);
}

// Heap memory cannot be lent, and the two directions treat that differently: a body region falls
// back to inline data, while a reply region is refused, since the peer could not write into inline
// data.
TEST(XPCTransportWire, SharedMemoryOutsideThePoolsTravelsInline) {
  std::vector<std::byte> heap(100000);
  Request write(2, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr, {BodySegment::unmanagedSharable(heap)});
  auto body = encode(write).get("body");
  ASSERT_EQ(body.count(), 2u);
  EXPECT_TRUE(body.at(1).is(xpc::Type::data));
  EXPECT_EQ(body.at(1).dataBytes(), heap.data());  // referenced, not copied

  auto reply = RawData::shareableBuffer(heap, RawData::Deallocator::none());
  Request read(2, fuse_opcode::FUSE_READ, 0, 0, 0, reply, RequestBody{});
  EXPECT_THROW(encode(read), std::system_error);
}

// The result of decode has two layers. An empty optional means the event is of no concern to the
// reader; otherwise the inner value is either a message or an errno.
TEST(XPCTransportWire, IncomingEvents) {
  log::ScopedCapture capture;
  auto dataOf = [](std::size_t n) {
    std::vector<std::byte> bytes(n, std::byte{1});
    return xpc::Object::data(bytes.data(), bytes.size());
  };
  auto message = xpc::Object::dictionary();
  auto body = xpc::Object::array();
  body.append(dataOf(16));
  body.append(dataOf(100));
  message.set("body", body);
  auto result = XPCTransport::decode(message);
  ASSERT_TRUE(result && *result);
  // Each data element becomes a region of its own, in order and unmerged: 16 + 100 = 116 bytes in
  // two regions.
  EXPECT_EQ((*result)->count(), 116);
  EXPECT_EQ((*result)->regions().size(), 2u);

  // The dictionary refers to this same array, so the element appended here shows up in the message
  // without setting the body again. One element of a wrong type rejects the whole message,
  // although the first two are good.
  body.append(xpc::Object::int64(3));
  result = XPCTransport::decode(message);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), EIO);
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Unexpected body type"});

  // With no body at all the lookup yields something that is not an array, which gives EIO as well.
  result = XPCTransport::decode(xpc::Object::dictionary());
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), EIO);

  result = XPCTransport::decode(xpc::errorConnectionInvalid());
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), ENODEV);
  EXPECT_TRUE(capture->contains("Connection to file system server invalidated"));
  // Neither of these events ends the connection for good, so nothing is passed to the read handler
  // and waiting requests keep waiting.
  EXPECT_FALSE(XPCTransport::decode(xpc::errorConnectionInterrupted()));
  EXPECT_FALSE(XPCTransport::decode(xpc::errorTerminationImminent()));
  EXPECT_THROW(XPCTransport(xpc::Object::string("no endpoint")), std::system_error);
}

// Both checks end the process, so each statement runs in a child process of the death test. The
// transport tests the region's kind before it decides between lending and inlining, so the opcode
// that the pattern bytes happen to form does not matter.
TEST(XPCTransportWireDeathTest, UntaggedMemoryStops) {
  struct Foreign : Message {
    DiscontiguousData data{testing::patternRegion(40)};
    const DiscontiguousData& body() const override { return data; }
  } foreign;
  EXPECT_DEATH(encode(foreign), "QNChannel/XPCTransport:66: Fatal error: Encountered untagged memory");
  EXPECT_DEATH(XPCData(xpc::Object::int64(1)), "QNChannel/XPCData:15: Fatal error");
}

// ---- against a FUSE peer process ---------------------------------------------

// Counts the failures the transport reports, then passes everything on.
class CountingTransport : public Transport {
public:
  // The counter is borrowed and must outlive the transport, which is why the tests declare it
  // before the channel.
  CountingTransport(std::unique_ptr<Transport> inner, std::atomic<int>* failures)
      : inner_(std::move(inner)), failures_(failures) {}
  void activate(ReadHandler handler) override {
    // The count goes up before the handler runs, so a waiter woken by the failure already sees it.
    // An unusable message arrives as EIO and is passed on uncounted. The lambda holds this wrapper
    // by plain pointer, so the wrapper must live until the inner transport has delivered its last
    // event.
    inner_->activate([this, handler = std::move(handler)](ReadResult result) {
      if (!result && result.error() == ENODEV) failures_->fetch_add(1);
      handler(std::move(result));
    });
  }
  runtime::Async<void> deactivate() override { return inner_->deactivate(); }
  void write(const Message& message) override { inner_->write(message); }
  memory::SharedMemoryPool& sharedMemoryPool() override { return inner_->sharedMemoryPool(); }

private:
  std::unique_ptr<Transport> inner_;
  std::atomic<int>* failures_;
};

// Gives 0 when nothing is thrown, so a comparison with ENODEV also fails if the call succeeds.
// Exceptions outside std::system_error pass through to the test framework.
int errnoOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

TEST(XPCTransportPeer, ConversationWithAFuseProcess) {
  testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  std::atomic<int> lost{0};
  Channel channel(std::make_unique<CountingTransport>(std::make_unique<XPCTransport>(peer.endpoint()), &lost));
  runtime::blockingWait(channel.open());

  // INIT and STATFS.
  Request init(0, fuse_opcode::FUSE_INIT, 0, 0, 0, nullptr, {BodySegment::managed<fuse_init_in>([](fuse_init_in& in) {
                 in.major = kKernelVersion;
                 in.minor = kKernelMinorVersion;
                 in.max_readahead = kInitMaxReadahead;
                 in.flags = FUSEInitFlags::requested;
               })});
  // The lambda returns the struct by value, so the fields can be read after the reply and its
  // region are gone.
  auto initOut = channel.processAndWait(init).consumeAs<fuse_init_out>([](const fuse_init_out& out) { return out; });
  EXPECT_EQ(initOut.major, 7u);
  EXPECT_EQ(initOut.minor, 19u);
  EXPECT_TRUE(initOut.flags & FUSEInitFlags::replyBuffers);
  EXPECT_TRUE(initOut.flags & FUSEInitFlags::payloadBuffers);

  auto statfs = channel.processAndWait(Request::statfs());
  EXPECT_EQ(statfs.body().regions().size(), 1u);  // the peer split it; the body is the second object
  auto st = std::move(statfs).consumeAs<fuse_statfs_out>([](const fuse_statfs_out& out) { return out.st; });
  EXPECT_EQ(st.blocks, 1000u);
  EXPECT_EQ(st.bsize, 4096u);

  // A 1 MiB WRITE whose payload travels as shared memory that the peer maps.
  constexpr std::size_t kMiB = 1 << 20;
  auto payload = memory::SharedMemoryPool::shared().allocate(kMiB);
  ASSERT_TRUE(payload);
  // The pattern starts at the request's own file offset, so the first byte is (4096 * 31 + 7) mod
  // 251 = 228 and not the 7 of offset 0. Data taken from the wrong place would not match.
  testing::fillPattern(payload->data(), kMiB, 4096);
  Request write(5, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                {BodySegment::managed<fuse_write_in>([](fuse_write_in& in) {
                   in.offset = 4096;
                   in.size = kMiB;
                 }),
                 BodySegment::unmanagedSharable(ByteView{payload->data(), kMiB})});
  auto written = channel.processAndWait(write).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out; });
  EXPECT_EQ(written.size, kMiB);
  EXPECT_EQ(written.padding, 1u);  // the peer mapped the payload

  // A READ whose data the peer writes straight into the module's buffer.
  auto readBuffer = memory::SharedMemoryPool::shared().allocate(131072);
  ASSERT_TRUE(readBuffer);
  auto replyRegion = RawData::shareableBuffer(MutableByteView{readBuffer->data(), readBuffer->size()},
                                              RawData::Deallocator::none());
  Request read(5, fuse_opcode::FUSE_READ, 0, 0, 0, replyRegion, {BodySegment::managed<fuse_read_in>([](fuse_read_in& in) {
                 in.offset = 8192;
                 in.size = 131072;
               })});
  // The answer carries just the size; the data itself is already in readBuffer, where the next
  // check looks for the pattern of offset 8192, beginning with byte 198.
  auto readSize = channel.processAndWait(read).consumeAs<fuse_reply_buf_out>([](const fuse_reply_buf_out& out) { return out.size; });
  EXPECT_EQ(readSize, 131072u);
  EXPECT_TRUE(testing::matchesPattern(readBuffer->data(), 131072, 8192));

  // The peer dies while two requests wait: both fail with ENODEV, reported once.
  auto held1 = runtime::blockingWait(channel.start(Request(5, fuse_opcode::FUSE_FSYNC, 0, 0, 0, nullptr, {BodySegment::managed<fuse_fsync_in>()})));
  auto held2 = runtime::blockingWait(channel.start(Request(5, fuse_opcode::FUSE_FSYNC, 0, 0, 0, nullptr, {BodySegment::managed<fuse_fsync_in>()})));
  peer.kill();
  EXPECT_EQ(errnoOf([&] { held1.get(); }), ENODEV);
  EXPECT_EQ(errnoOf([&] { held2.get(); }), ENODEV);
  // DESTROY at unmount fails at once instead of waiting for ever.
  EXPECT_EQ(errnoOf([&] { channel.processAndWait(Request::destroy()); }), ENODEV);
  runtime::blockingWait(channel.close());
  // The death of the peer and the later close both end the connection, yet the reader must hear of
  // it once. The count is read after close has returned, when a second report would have had its
  // chance to arrive.
  EXPECT_EQ(lost.load(), 1);
}

TEST(XPCTransportPeer, CloseEndsTheConversation) {
  log::ScopedCapture capture;
  testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  std::atomic<int> lost{0};
  Channel channel(std::make_unique<CountingTransport>(std::make_unique<XPCTransport>(peer.endpoint()), &lost));
  runtime::blockingWait(channel.open());
  auto held = runtime::blockingWait(channel.start(Request(5, fuse_opcode::FUSE_FSYNC, 0, 0, 0, nullptr, {BodySegment::managed<fuse_fsync_in>()})));
  // A request sent while another is still unanswered gets its own answer: the peer returns the
  // node number, 9, as the inode.
  auto getattr = channel.processAndWait(Request(9, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr, {BodySegment::managed<fuse_getattr_in>()}));
  EXPECT_EQ(std::move(getattr).consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr.ino; }), 9u);
  runtime::blockingWait(channel.close());
  // The cancelled connection reported itself invalid once, before close returned.
  EXPECT_EQ(lost.load(), 1);
  auto messages = capture->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Connection to file system server invalidated"), 1);
  try {
    held.get();
    ADD_FAILURE();
  } catch (const ChannelError& error) {
    // A close from this side has its own error kind, so a caller can tell it from a peer that
    // died, which shows as ENODEV.
    EXPECT_EQ(error.kind(), ChannelError::Kind::closed);
  }
}

// ---- memory lent to FUSE processes -------------------------------------------

// One FUSE process with its channel open.
struct OpenPeer {
  // The order of the two members matters: the channel's initializer asks the process for its
  // endpoint, and on destruction the channel goes first, while the process still exists.
  testing::PeerProcess process{quarn::testing::builtFile(QN_CHANNEL_TEST_PEER)};
  Channel channel{std::make_unique<XPCTransport>(process.endpoint())};
  OpenPeer() { runtime::blockingWait(channel.open()); }
  ~OpenPeer() { runtime::blockingWait(channel.close()); }

  // The test peer answers several opcodes with a fuse_write_out whose size field carries a count
  // of regions, not of bytes. What is counted depends on the request, and 0 is the good result in
  // these tests.
  std::uint32_t answerSize(const Request& request) {
    return channel.processAndWait(request).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out.size; });
  }
};

// A file system that floods the module with notifications nobody reads
// costs it a bounded buffer, whatever it sends: the rest is dropped, and
// that is logged once.
TEST(XPCTransportPeer, AFloodOfNotificationsLeavesTheModulesMemoryFlat) {
  log::ScopedCapture capture;
  OpenPeer peer;
  auto flood = [&](std::uint32_t count) {
    // The mask field of ACCESS tells the test peer how many notifications to send before it
    // answers.
    Request request(2, fuse_opcode::FUSE_ACCESS, 0, 0, 0, nullptr,
                    {BodySegment::managed<fuse_access_in>([count](fuse_access_in& in) { in.mask = count; })});
    peer.channel.processAndWait(request);  // answered after the notifications, which are in by then
  };
  // One notification goes through before the baseline is taken, so what is set up once for the
  // first of them does not count as growth. It stays in the buffer and is part of the number
  // drained below.
  flood(1);
  const std::size_t before = quarn::testing::heapBytesInUse();
  constexpr std::uint32_t kFlood = 1024;  // of 64 KiB each: 64 MiB
  flood(kFlood);
  const std::size_t after = quarn::testing::heapBytesInUse();
  // The allowance of 8 MiB is an eighth of the 64 MiB sent, so keeping everything would clearly
  // exceed it, while allocator noise and the bounded buffer fit.
  EXPECT_LT(after, before + 8 * (std::size_t{1} << 20)) << "heap bytes in use grew from " << before << " to " << after;

  std::size_t buffered = 0;
  std::int64_t bytes = 0;
  while (auto note = peer.channel.notifications().tryNext()) {
    ++buffered;
    bytes += note->count();
  }
  // If a limit on the number of notifications were reached first, fewer than this many would be
  // buffered.
  EXPECT_EQ(buffered, NotificationStream::kMaximumBytes / (64 * 1024)) << "the byte limit is the first one reached";
  EXPECT_LE(bytes, NotificationStream::kMaximumBytes);
  const auto messages = capture->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& line) { return line.starts_with("Dropping notifications"); }),
            1);
  // Read ones make room again.
  flood(3);
  std::size_t again = 0;
  while (peer.channel.notifications().tryNext()) ++again;
  EXPECT_EQ(again, 3u);
}

constexpr std::size_t kRun = 100000;  // shareable, and the same size class on both sides

// Repeats the text over the whole segment and cuts the last copy short: 100000 bytes of "hostile"
// are 14285 copies and then "hosti". The text must not be empty, or the loop would not advance,
// and the view does not own its characters.
BodySegment filled(std::size_t count, std::string_view text) {
  return BodySegment::managed(static_cast<std::int64_t>(count), [text](MutableByteView out) {
    for (std::size_t at = 0; at < out.size(); at += text.size())
      std::memcpy(out.data() + at, text.data(), std::min(text.size(), out.size() - at));
  });
}

TEST(XPCTransportPeer, AFuseProcessCannotResizeWhatIsLentToIt) {
  OpenPeer peer;
  auto reply = RawData::makeShareable(131072, {}, peer.channel.sharedMemoryPool());
  ASSERT_TRUE(reply);
  {
    Request request(2, fuse_opcode::FUSE_SETXATTR, 0, 0, 0, reply, {filled(kRun, "lent")});
    ASSERT_EQ(request.body().regions().size(), 1u);
    ASSERT_EQ(peer.answerSize(request), 0u) << "regions the peer resized";
    // Every lent byte is still ours: a shrunk file would fault here.
    std::memset(reply->buffer().data(), 1, reply->buffer().size());
    const auto body = request.body().regions()[0]->bytes();
    // Every "lent" holds one l, so 100000 / 4 = 25000 of them must still be there. Losing part of
    // the region would lower the count.
    EXPECT_EQ(std::count(body.begin(), body.end(), std::byte{'l'}), static_cast<std::ptrdiff_t>(kRun / 4));
  }
  // Reused regions are cleared whole.
  Request again(2, fuse_opcode::FUSE_SETXATTR, 0, 0, 0, nullptr, {filled(kRun, "more")}, peer.channel.sharedMemoryPool());
  EXPECT_EQ(peer.answerSize(again), 0u);
}

TEST(XPCTransportPeer, WhatIsLentToOneFuseProcessNeverReachesAnother) {
  constexpr std::string_view secret = "the other volume's secret";
  enum class Lent { bodyOfAnAnsweredRequest, bodyOfAMessageSentWithoutWaiting, replyRegion };
  // Each way of lending gets a fresh pair of processes, so regions kept in one round cannot affect
  // the next.
  for (auto lent : {Lent::bodyOfAnAnsweredRequest, Lent::bodyOfAMessageSentWithoutWaiting, Lent::replyRegion}) {
    SCOPED_TRACE(static_cast<int>(lent));
    OpenPeer hostile, other;
    // The hostile process keeps what it is lent, without looking yet.
    {
      // The region, the body and the request live in this block alone. They are released before
      // the secret is built, which gives the pools their chance to reuse that memory if they
      // wrongly would.
      RawDataRef reply = lent == Lent::replyRegion ? RawData::makeShareable(kRun) : nullptr;
      ASSERT_TRUE(lent != Lent::replyRegion || reply);
      RequestBody body{BodySegment::managed<fuse_getxattr_in>()};
      if (lent != Lent::replyRegion) body.push_back(filled(kRun, "hostile"));
      Request keep(2, fuse_opcode::FUSE_GETXATTR, 0, 0, 0, reply, body);
      if (lent == Lent::bodyOfAMessageSentWithoutWaiting) {
        // send() does not wait for the answer, so the request can go out of scope while the peer
        // may still be reading its memory. In the other two cases the answer has arrived by then.
        runtime::blockingWait(hostile.channel.send(keep));
      } else {
        hostile.channel.processAndWait(keep);
      }
    }
    // Then the other process gets a secret in shared memory.
    Request confide(3, fuse_opcode::FUSE_MKNOD, 0, 0, 0, nullptr, {filled(kRun, secret)});
    ASSERT_EQ(confide.body().regions().size(), 1u);
    EXPECT_THROW(other.channel.processAndWait(confide), system::Errno);  // ENOSYS, after the peer got it
    // The hostile process looks at everything it kept.
    Request look(2, fuse_opcode::FUSE_LISTXATTR, 0, 0, 0, nullptr,
                 {BodySegment::managed<fuse_getxattr_in>(), BodySegment::managedCopy(secret)});
    EXPECT_EQ(hostile.answerSize(look), 0u) << "regions of the hostile process that hold the secret";
  }
}

TEST(XPCTransportPeer, RequestsBuiltForAChannelReuseItsRegions) {
  OpenPeer peer;
  auto& pool = peer.channel.sharedMemoryPool();
  // Each request is gone before the next is built, and the transport ends its loan before handing
  // the answer to the reader. The region is therefore free again in time: one is created in the
  // first round and reused in the two that follow.
  for (int i = 0; i < 3; ++i) {
    Request request(2, fuse_opcode::FUSE_SETXATTR, 0, 0, 0, nullptr, {filled(kRun, "again")}, pool);
    EXPECT_EQ(peer.answerSize(request), 0u);
  }
  EXPECT_EQ(pool.statistics().regionsCreated, 1u);
  EXPECT_EQ(pool.statistics().regionsReused, 2u);
}

// The answer reaches the read handler from the thread that read it: no
// runtime thread is free here until it has arrived.
TEST(XPCTransportPeer, AnswersReachTheReadHandlerWhileEveryRuntimeThreadIsBusy) {
  testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned busy = 0;
    std::optional<std::uint64_t> answered;
    std::promise<void> release;
    // This member must come after the promise, because its initializer takes the future from it.
    std::shared_future<void> released = release.get_future().share();
  };
  // The queued jobs and the read handler share ownership, so a failed assertion that leaves the
  // test early does not pull the state away from them.
  auto shared = std::make_shared<Shared>();
  XPCTransport transport(peer.endpoint());
  transport.activate([shared](Transport::ReadResult result) {
    // Deactivating at the end reports the ended connection here as an error, which has no header
    // to read.
    if (!result) return;
    std::lock_guard lock(shared->mutex);
    shared->answered = result->value<fuse_out_header>(0).unique;
    shared->changed.notify_all();
  });
  const unsigned threads = runtime::globalPoolSize();
  for (unsigned i = 0; i < threads; ++i)
    runtime::globalExecutor()->enqueue([shared] {
      {
        std::lock_guard lock(shared->mutex);
        ++shared->busy;
        shared->changed.notify_all();
      }
      // The limit keeps a failed test from holding the threads for ever. At 60 seconds it is
      // longer than the 30 + 20 seconds the test may wait, so no thread comes free while the
      // answer is still awaited.
      shared->released.wait_for(std::chrono::seconds(60));
    });
  Request getattr(7, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr, {BodySegment::managed<fuse_getattr_in>()});
  bool allBusy = false;
  bool arrived = false;
  {
    std::unique_lock lock(shared->mutex);
    allBusy = shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->busy == threads; });
    if (allBusy) {
      // The read handler takes the same mutex, perhaps before write() has returned, so the lock is
      // not held during the send. An answer that comes before the wait starts is not missed, since
      // the predicate looks at the stored value.
      lock.unlock();
      transport.write(getattr);
      lock.lock();
      arrived = shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->answered.has_value(); });
    }
  }
  // The threads are let go before the assertions, because a failing one returns at once and would
  // leave the pool blocked until the jobs time out.
  shared->release.set_value();
  ASSERT_TRUE(allBusy);
  ASSERT_TRUE(arrived) << "the answer waited for a runtime thread";
  EXPECT_EQ(*shared->answered, getattr.unique());
  runtime::blockingWait(transport.deactivate());
}

// ---- replies that resume their tasks on the reading thread -------------------

constexpr auto kHang = std::chrono::seconds(30);

// Lets the test see which answers the channel has handled, from any thread.
class WatchedTransport : public Transport {
public:
  explicit WatchedTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  void activate(ReadHandler handler) override {
    inner_->activate([this, handler = std::move(handler)](ReadResult result) {
      // Read before the result is moved into the handler; 0 stands for an error.
      const std::uint64_t unique = result ? result->value<fuse_out_header>(0).unique : 0;
      handler(std::move(result));
      // The lock is taken after the handler has returned. The handler may resume a task that calls
      // waitForAnswer on this very thread, and holding the mutex across it would block the other
      // thread that has to record the awaited answer. Recording afterwards also means that a
      // listed answer has been fully handled.
      std::lock_guard lock(mutex_);
      handled_.push_back(unique);
      changed_.notify_all();
    });
  }
  runtime::Async<void> deactivate() override { return inner_->deactivate(); }
  void write(const Message& message) override { inner_->write(message); }
  memory::SharedMemoryPool& sharedMemoryPool() override { return inner_->sharedMemoryPool(); }

  // Blocks the calling thread until the answer to `unique` has been handled.
  bool waitForAnswer(std::uint64_t unique, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Earlier answers stay in the list, so one handled before this call is found without waiting.
    return changed_.wait_for(lock, limit, [&] { return std::find(handled_.begin(), handled_.end(), unique) != handled_.end(); });
  }

private:
  std::unique_ptr<Transport> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> handled_;
};

Request getattrOf(std::uint64_t node) {
  return Request(node, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr, {BodySegment::managed<fuse_getattr_in>()});
}

// The test peer returns the requested node as the inode, so this value tells whether an answer
// belongs to its request.
std::uint64_t inoOf(Reply reply) {
  return std::move(reply).consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr.ino; });
}

// A task that its answer resumed on the reading thread sends its next
// request from there, and may even block that thread until another answer
// has come: a second reading thread reads and handles it meanwhile. (Whether
// an answer finds its task already waiting is up to timing, so the task
// tries until it runs on the reading thread.)
TEST(XPCTransportPeer, ATaskResumedOnTheReadingThreadMayBlockItWithoutHoldingBackOtherAnswers) {
  testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  auto owned = std::make_unique<WatchedTransport>(std::make_unique<XPCTransport>(peer.endpoint()));
  // Taken before ownership moves into the channel; it is valid for as long as the channel lives.
  auto* watched = owned.get();
  Channel channel(std::move(owned));
  runtime::blockingWait(channel.open());
  struct Outcome {
    int sentFromReadingThread = 0;
    bool blockedReadingThread = false;
    bool otherAnswerHandled = false;
    std::uint64_t otherIno = 0;
    int wrongAnswers = 0;
  };
  std::promise<Outcome> finished;
  auto ended = finished.get_future();
  runtime::spawnDetached([&]() -> runtime::Async<void> {
    Outcome outcome;
    // Up to 2000 attempts, nodes 2 to 2001, ending with the first one that was resumed on the
    // reading thread.
    for (std::uint64_t node = 2; node < 2002 && !outcome.blockedReadingThread; ++node) {
      runtime::Async<Reply> processing = channel.process(getattrOf(node));
      Reply reply = co_await std::move(processing);
      if (inoOf(std::move(reply)) != node) ++outcome.wrongAnswers;
      if (!runtime::detail::runningDirectly()) continue;
      ++outcome.sentFromReadingThread;
      runtime::Async<PendingReply> starting = channel.start(getattrOf(7));
      PendingReply other = co_await std::move(starting);
      // This blocks the thread itself and does not suspend the task. The limit of 60 seconds
      // exceeds the test's own 30, so an answer that is held back shows as the timeout reported
      // below.
      outcome.otherAnswerHandled = watched->waitForAnswer(other.unique(), 2 * kHang);
      outcome.blockedReadingThread = true;
      runtime::Async<Reply> replying = other.reply();
      outcome.otherIno = inoOf(co_await std::move(replying));
    }
    finished.set_value(outcome);
  });
  ASSERT_EQ(ended.wait_for(kHang), std::future_status::ready) << "an answer waited for the task that blocked its reading thread";
  const Outcome outcome = ended.get();
  EXPECT_TRUE(outcome.blockedReadingThread) << "no answer resumed its task on the reading thread";
  EXPECT_TRUE(outcome.otherAnswerHandled);
  EXPECT_EQ(outcome.otherIno, 7u);
  EXPECT_EQ(outcome.wrongAnswers, 0);
  runtime::blockingWait(channel.close());
  EXPECT_EQ(channel.pendingCount(), 0u);
}

// The FUSE process dies while tasks exchange requests with it and others
// wait for answers that never come: each task ends with ENODEV, whichever
// thread resumes it, and the channel closes cleanly afterwards.
TEST(XPCTransportPeer, AFuseProcessThatDiesMidConversationFailsEveryTaskWaitingForIt) {
  testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  constexpr int kTalking = 8, kWaiting = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int roundTrips = 0;
  std::vector<int> errors;
  auto ended = [&](int error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
    changed.notify_all();
  };
  // Any other exception becomes -1, so it fails the final count of ENODEV and does not escape from
  // a detached task.
  auto failureOf = [](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const system::Errno& error) {
      return error.code().value();
    } catch (...) {
      return -1;
    }
  };
  for (int i = 0; i < kTalking; ++i) {
    runtime::spawnDetached([&]() -> runtime::Async<void> {
      std::exception_ptr failure;
      try {
        // There is no other way out of this loop than an exception, so each talking task runs
        // until the peer's death fails its request.
        for (;;) {
          runtime::Async<Reply> processing = channel.process(getattrOf(3));
          Reply reply = co_await std::move(processing);
          // The lock ends with each round, before the task suspends again, so it is not held
          // across a wait.
          std::lock_guard lock(mutex);
          ++roundTrips;
          changed.notify_all();
        }
      } catch (...) {
        failure = std::current_exception();
      }
      ended(failureOf(std::move(failure)));
    });
  }
  for (int i = 0; i < kWaiting; ++i) {
    runtime::spawnDetached([&]() -> runtime::Async<void> {
      std::exception_ptr failure;
      try {
        Request fsync(5, fuse_opcode::FUSE_FSYNC, 0, 0, 0, nullptr, {BodySegment::managed<fuse_fsync_in>()});
        runtime::Async<Reply> processing = channel.process(fsync);
        co_await std::move(processing);
      } catch (...) {
        failure = std::current_exception();
      }
      ended(failureOf(std::move(failure)));
    });
  }
  {
    std::unique_lock lock(mutex);
    // The count is shared by the eight talking tasks, so 500 round trips are about 60 for each and
    // the conversation is well under way when the process is killed.
    ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return roundTrips >= 500; }));
  }
  peer.kill();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return errors.size() == kTalking + kWaiting; }))
      << errors.size() << " tasks ended";
  // All 8 + 4 = 12 tasks must report ENODEV, both those in mid-exchange and those whose answer was
  // never going to come.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), ENODEV), kTalking + kWaiting);
  lock.unlock();
  runtime::blockingWait(channel.close());
  EXPECT_EQ(channel.pendingCount(), 0u);
}

}  // namespace
}  // namespace quarn::channel
