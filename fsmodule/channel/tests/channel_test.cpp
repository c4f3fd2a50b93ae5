/*
 * Runs a Channel over a FakeTransport held in this process and checks how it matches answers,
 * notifications and failures to waiting requests. A request reaches the fake's write, which
 * records its bytes and then runs onWrite; an answer goes back when a test hands bytes to the
 * handler stored by activate. Nothing can be delivered until the channel has been opened, since
 * that handler is empty before then. The Shared state ties both sides together and outlives the
 * transport, so tests can still inspect it or deliver late messages after the channel is closed or
 * released. Later tests hold a write inside onWrite or race several tasks to fix the order in
 * which operations run.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fsmodule/channel/channel.h"
#include "fsmodule/channel/tests/fake_transport.h"
#include "platform/runtime/main.h"
#include "platform/runtime/task_local.h"
#include "platform/system/errno.h"

namespace quarn::channel {
namespace {

using namespace quarn::fuse;
using testing::FakeTransport;
using testing::outMessage;
using Kind = ChannelError::Kind;

class ChannelTest : public ::testing::Test {
protected:
  // Declared before channel because the channel's initializer passes it on. Members are destroyed
  // in reverse, so the channel goes first and this reference still keeps the shared state alive.
  std::shared_ptr<FakeTransport::Shared> fake = std::make_shared<FakeTransport::Shared>();
  Channel channel{std::make_unique<FakeTransport>(fake)};

  // Runs the read handler on the calling thread without taking the fake's mutex, so a test may
  // call it from inside onWrite or from a thread of its own.
  void deliver(const std::vector<std::byte>& bytes) { fake->handler(DiscontiguousData{testing::regionOf(bytes)}); }
  void fail(int error) { fake->handler(tl::unexpected(error)); }
  // Takes the mutex because write appends to the list under it, possibly on another thread.
  std::size_t writtenCount() {
    std::lock_guard lock(fake->mutex);
    return fake->written.size();
  }
};

// Only ChannelError is caught. An exception of another type leaves this helper and fails the test,
// so a wrong error class is not mistaken for a wrong kind.
template <class F>
void expectChannelError(F&& f, Kind kind) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.kind(), kind);
  }
}

// Waits on the reply and compares the errno value it fails with. A ChannelError is not an Errno
// here, so a request failed by closing does not pass as one failed by the transport.
void expectErrno(PendingReply& pending, int expected) {
  try {
    pending.get();
    ADD_FAILURE() << "no failure";
  } catch (const system::Errno& error) {
    EXPECT_EQ(error.value(), expected);
  }
}

void expectClosed(PendingReply& pending) { expectChannelError([&] { pending.get(); }, Kind::closed); }

// Takes one channel through unopened, open and closed. Requests outside the open state get
// notConnected, while open() or close() called in the wrong state gets unexpectedState; a closed
// channel cannot be opened again.
TEST_F(ChannelTest, StateRules) {
  expectChannelError([&] { runtime::blockingWait(channel.start(Request::statfs())); }, Kind::notConnected);
  expectChannelError([&] { runtime::blockingWait(channel.send(Request::statfs())); }, Kind::notConnected);
  expectChannelError([&] { runtime::blockingWait(channel.interrupt(Request::statfs())); }, Kind::notConnected);
  expectChannelError([&] { runtime::blockingWait(channel.close()); }, Kind::unexpectedState);
  // A refused call must leave no trace: neither bytes handed to the transport nor an entry that
  // would wait for an answer.
  EXPECT_EQ(writtenCount(), 0u);
  EXPECT_EQ(channel.pendingCount(), 0u);
  runtime::blockingWait(channel.open());
  expectChannelError([&] { runtime::blockingWait(channel.open()); }, Kind::unexpectedState);
  // This request was never started, yet interrupting it on an open channel completes without an
  // error.
  runtime::blockingWait(channel.interrupt(Request::statfs()));
  runtime::blockingWait(channel.close());
  expectChannelError([&] { runtime::blockingWait(channel.close()); }, Kind::unexpectedState);
  expectChannelError([&] { runtime::blockingWait(channel.open()); }, Kind::unexpectedState);
  expectChannelError([&] { runtime::blockingWait(channel.start(Request::statfs())); }, Kind::notConnected);
}

// The answer is delivered inside write itself. The request therefore has to be registered before
// it is written; registered afterwards, its reply would find no waiter, be dropped as unknown, and
// processAndWait would never return.
TEST_F(ChannelTest, ReplyArrivingBeforeTheWriteReturnsIsDelivered) {
  fake->onWrite = [&](const Message& message) {
    auto unique = message.body().value<fuse_in_header>(0).unique;
    deliver(outMessage(unique, 0, testing::bytesOf(fuse_write_out{42, 0})));
  };
  runtime::blockingWait(channel.open());
  auto reply = channel.processAndWait(Request::statfs());
  // Counts the body alone: the two 32-bit fields of fuse_write_out make 8 bytes, without the
  // 16-byte header.
  EXPECT_EQ(reply.count(), 8);
  EXPECT_EQ(std::move(reply).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out.size; }), 42u);
}

TEST_F(ChannelTest, RepliesResolveTheirOwnRequest) {
  runtime::blockingWait(channel.open());
  // An error is valid from -4095 to 0 and reaches the caller negated, so -4095 arrives as 4095.
  // INT_MIN has no positive counterpart in 32 bits and must be rejected before it is negated. With
  // 8 body bytes the true length is 24, so headers claiming 100 and 16 are wrong in either
  // direction. Each malformed reply becomes EIO.
  struct Case {
    const char* name;
    std::int32_t error;
    std::vector<std::byte> body;
    // Overrides the length in the header. Left empty, outMessage writes 16 plus the body size.
    std::optional<std::uint32_t> len;
    int expectedErrno;  // 0: success
  } cases[] = {
      {"success with a bare header", 0, {}, {}, 0},
      {"success with a body", 0, std::vector<std::byte>(144), {}, 0},
      {"ENOENT", -ENOENT, {}, {}, ENOENT},
      {"largest errno", -4095, {}, {}, 4095},
      {"positive error is malformed", 5, {}, {}, EIO},
      {"error below -4095 is malformed", -4096, {}, {}, EIO},
      {"error that cannot be negated", INT_MIN, {}, {}, EIO},
      {"length beyond the received bytes", 0, std::vector<std::byte>(8), 100, EIO},
      {"length short of the received bytes", 0, std::vector<std::byte>(8), 16, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits beside the request under test, to show that a malformed reply with a readable id fails
    // its own request and no other.
    auto bystander = runtime::blockingWait(channel.start(Request::statfs()));
    auto pending = runtime::blockingWait(channel.start(Request::statfs()));
    deliver(outMessage(pending.unique(), c.error, c.body, c.len));
    if (c.expectedErrno == 0) {
      auto reply = pending.get();
      EXPECT_EQ(reply.unique(), pending.unique());
      EXPECT_EQ(reply.count(), static_cast<std::int64_t>(c.body.size()));
      // Reading starts at the body; the header does not count as consumed.
      EXPECT_EQ(reply.consumedCount(), 0);
    } else {
      expectErrno(pending, c.expectedErrno);
    }
    EXPECT_EQ(channel.pendingCount(), 1u);  // the bystander still waits
    // Answers the bystander so that the next case starts with nothing pending and its count of 1
    // holds again.
    deliver(outMessage(bystander.unique(), 0));
    EXPECT_NO_THROW(bystander.get());
  }
}

TEST_F(ChannelTest, UnknownRepliesAreDroppedAndNotificationsStreamed) {
  runtime::blockingWait(channel.open());
  auto pending = runtime::blockingWait(channel.start(Request::statfs()));
  // An id that no pending request has. The message is dropped and the real request keeps waiting.
  deliver(outMessage(pending.unique() + 1000, 0));
  EXPECT_EQ(channel.pendingCount(), 1u);

  std::vector<std::byte> body{std::byte{7}, std::byte{8}};
  // An id of 0 marks a notification, and the error field then carries its code, here 2, instead of
  // a negative errno.
  deliver(outMessage(0, 2, body));
  deliver(outMessage(0, -1, body));               // not a notification code: dropped
  deliver(outMessage(0, 3, body, 99));            // wrong length: dropped
  auto note = channel.notifications().tryNext();
  ASSERT_TRUE(note);
  EXPECT_EQ(static_cast<std::uint32_t>(note->type()), 2u);
  EXPECT_EQ(testing::bytesOf(note->body()), body);
  // Three messages with id 0 went in and one came out, so the other two were dropped rather than
  // queued or raised as failures.
  EXPECT_FALSE(channel.notifications().tryNext());
  EXPECT_EQ(channel.pendingCount(), 1u);
}

TEST_F(ChannelTest, CloseFailsPendingRequestsAndEndsTheStream) {
  runtime::blockingWait(channel.open());
  auto first = runtime::blockingWait(channel.start(Request::statfs()));
  auto second = runtime::blockingWait(channel.start(Request::statfs()));
  runtime::blockingWait(channel.close());
  expectClosed(first);
  expectClosed(second);
  EXPECT_TRUE(channel.notifications().isFinished());
  // Once the stream has ended, next() returns empty at once instead of waiting for a notification
  // that cannot come.
  EXPECT_FALSE(runtime::blockingWait(channel.notifications().next()));
  expectChannelError([&] { runtime::blockingWait(channel.start(Request::statfs())); }, Kind::notConnected);
  // The fake keeps the handler after deactivation, so a message can still arrive here. Its request
  // has already been failed and must not be completed a second time.
  deliver(outMessage(first.unique(), 0));  // late: dropped
  EXPECT_TRUE(fake->deactivated);
}

TEST_F(ChannelTest, TransportFailuresFailEveryPendingRequest) {
  runtime::blockingWait(channel.open());
  std::vector<PendingReply> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(runtime::blockingWait(channel.start(Request::statfs())));
  // Ten bytes cannot hold the 16-byte header, so no id can be read and the failure cannot be tied
  // to one request. That is why all three fail.
  deliver(std::vector<std::byte>(10));  // too short for a header: EIO for all
  for (auto& p : pending) expectErrno(p, EIO);

  // EIO does not end the conversation.
  auto after = runtime::blockingWait(channel.start(Request::statfs()));
  deliver(outMessage(after.unique(), 0));
  EXPECT_NO_THROW(after.get());

  pending.clear();
  for (int i = 0; i < 3; ++i) pending.push_back(runtime::blockingWait(channel.start(Request::statfs())));
  // Taken after the three new requests were written, so the comparison below shows that the
  // refused ones added nothing.
  const auto writtenBefore = writtenCount();
  // Unlike EIO, ENODEV is final: it fails the waiting requests and is also what later requests
  // report.
  fail(ENODEV);
  for (auto& p : pending) expectErrno(p, ENODEV);
  EXPECT_EQ(channel.pendingCount(), 0u);

  // The file system is gone: nothing more is written or waited for.
  try {
    channel.processAndWait(Request::destroy());
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENODEV);
  }
  EXPECT_THROW(runtime::blockingWait(channel.send(Request::statfs())), std::system_error);
  EXPECT_EQ(writtenCount(), writtenBefore);
  EXPECT_EQ(channel.pendingCount(), 0u);
  // The channel still counts as open after ENODEV, so close() is accepted and completes.
  runtime::blockingWait(channel.close());
}

TEST_F(ChannelTest, FailureAfterCloseBeganIsIgnored) {
  runtime::blockingWait(channel.open());
  auto first = runtime::blockingWait(channel.start(Request::statfs()));
  auto second = runtime::blockingWait(channel.start(Request::statfs()));
  // The hook runs inside deactivate, while close() is in progress. Were this failure honoured, the
  // waiters would see ENODEV instead of closed.
  fake->onDeactivate = [&] { fail(ENODEV); };  // as a cancelled connection reports itself
  runtime::blockingWait(channel.close());
  expectClosed(first);
  expectClosed(second);
}

TEST_F(ChannelTest, WriteFailureFailsOnlyThatRequest) {
  runtime::blockingWait(channel.open());
  auto other = runtime::blockingWait(channel.start(Request::statfs()));
  // The fake records the message before it runs this hook, so the write fails after its bytes were
  // noted. The entry registered for the request must be taken back, which leaves only the other
  // one pending.
  fake->onWrite = [](const Message&) { throw std::system_error(EPIPE, std::generic_category()); };
  EXPECT_THROW(runtime::blockingWait(channel.start(Request::statfs())), std::system_error);
  EXPECT_EQ(channel.pendingCount(), 1u);
  fake->onWrite = nullptr;
  deliver(outMessage(other.unique(), 0));
  EXPECT_NO_THROW(other.get());
}

// When deactivate throws, close() passes the exception on and stops halfway: waiters stay pending
// and the notification stream stays open. The channel is then neither open nor closed, so requests
// are refused and a second close() is rejected.
TEST_F(ChannelTest, DeactivationFailureLeavesTheChannelClosing) {
  runtime::blockingWait(channel.open());
  auto pending = runtime::blockingWait(channel.start(Request::statfs()));
  fake->onDeactivate = [] { throw std::runtime_error("deactivate"); };
  EXPECT_THROW(runtime::blockingWait(channel.close()), std::runtime_error);
  EXPECT_EQ(channel.pendingCount(), 1u);
  EXPECT_FALSE(channel.notifications().isFinished());
  expectChannelError([&] { runtime::blockingWait(channel.start(Request::statfs())); }, Kind::notConnected);
  expectChannelError([&] { runtime::blockingWait(channel.close()); }, Kind::unexpectedState);
}

TEST_F(ChannelTest, SendRegistersNothing) {
  runtime::blockingWait(channel.open());
  Request forget(5, fuse_opcode::FUSE_FORGET, 0, 0, 0, nullptr, {BodySegment::managed<fuse_forget_in>()});
  runtime::blockingWait(channel.send(forget));
  EXPECT_EQ(channel.pendingCount(), 0u);
  ASSERT_EQ(writtenCount(), 1u);
  // The 40-byte request header followed by the 8-byte fuse_forget_in.
  EXPECT_EQ(fake->written[0].bytes.size(), 48u);
}

// A caller that gives up stops waiting for a server that may never answer:
// the server is asked to give the request up and its late answer is
// dropped; a caller that gave up already asks nothing.
TEST_F(ChannelTest, ACancelledCallerStopsWaitingSendsAnInterruptAndDropsTheLateAnswer) {
  runtime::blockingWait(channel.open());
  std::promise<void> written;
  fake->onWrite = [&](const Message&) { written.set_value(); };
  auto waiting = runtime::spawn(channel.process(Request::statfs()));
  // Waits until the request has been written, so that the cancellation meets a caller waiting for
  // its answer and not one that has yet to send.
  written.get_future().wait();
  // The interrupt is a second write, and setting the promise twice would throw, so the hook is
  // removed before cancelling.
  fake->onWrite = nullptr;
  waiting.cancel();
  waiting.blockUntilEnded();
  try {
    waiting.takeResult();
    ADD_FAILURE() << "the cancelled wait returned a reply";
  } catch (const system::Errno& error) {
    EXPECT_EQ(error.value(), EINTR);
  }
  EXPECT_EQ(channel.pendingCount(), 0u);
  // The statfs request comes first and the interrupt caused by the cancellation second.
  ASSERT_EQ(writtenCount(), 2u);
  const auto& interrupt = fake->written[1].bytes;
  ASSERT_EQ(interrupt.size(), sizeof(fuse_in_header) + sizeof(fuse_interrupt_in));
  fuse_in_header header{};
  fuse_interrupt_in body{};
  // Copied out with memcpy because the recorded message is a plain byte vector and holds no such
  // objects to refer to.
  std::memcpy(&header, interrupt.data(), sizeof header);
  std::memcpy(&body, interrupt.data() + sizeof header, sizeof body);
  EXPECT_EQ(header.opcode, static_cast<std::uint32_t>(fuse_opcode::FUSE_INTERRUPT));
  // The interrupt carries an id of its own in the header and names the request to give up in its
  // body.
  EXPECT_NE(header.unique, fake->written[0].unique);
  EXPECT_EQ(body.unique, fake->written[0].unique);
  deliver(outMessage(fake->written[0].unique, 0));  // late: dropped

  auto givenUp = runtime::spawn([&]() -> runtime::Async<Reply> {
    // The task cancels itself before it calls process, so the request must fail without being
    // written; the count stays at 2, with no interrupt either.
    runtime::currentTaskHandle().cancel();
    co_return co_await channel.process(Request::statfs());
  });
  givenUp.blockUntilEnded();
  EXPECT_THROW(givenUp.takeResult(), system::Errno);
  EXPECT_EQ(writtenCount(), 2u);
}

TEST(ChannelLifetime, ReleasingTheChannelFailsWaitersAndIgnoresLateMessages) {
  auto fake = std::make_shared<FakeTransport::Shared>();
  // Lives outside the block so that the waiter outlasts the channel it came from.
  std::optional<PendingReply> pending;
  {
    Channel channel(std::make_unique<FakeTransport>(fake));
    runtime::blockingWait(channel.open());
    pending.emplace(runtime::blockingWait(channel.start(Request::statfs())));
  }
  expectClosed(*pending);
  // The handler is still held by the fake although the channel is gone. Calling it must do nothing
  // rather than reach a released channel.
  fake->handler(DiscontiguousData{testing::regionOf(outMessage(pending->unique(), 0))});
}

// The channel is released while work waits in its queue behind a barrier,
// itself behind a write that has not returned yet. That work still runs on a
// live channel core and transport: a queued close() completes; a request
// queued behind a barrier fails as closed instead of waiting for ever.
TEST(ChannelLifetime, WorkQueuedWhenTheChannelIsReleasedRunsOnALiveCore) {
  for (const bool queueClose : {true, false}) {
    SCOPED_TRACE(queueClose ? "close queued" : "request queued");
    auto fake = std::make_shared<FakeTransport::Shared>();
    auto channel = std::make_unique<Channel>(std::make_unique<FakeTransport>(fake));
    runtime::blockingWait(channel->open());
    std::promise<void> writing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // True for the first write only. It is shared and captured by value, as is the future, so the
    // hook holds its own references to both.
    auto first = std::make_shared<std::atomic<bool>>(true);
    fake->onWrite = [&writing, released, first](const Message&) {
      // exchange returns true once, so only the forget blocks here; a later write would pass
      // straight through.
      if (!first->exchange(false)) return;
      writing.set_value();
      released.wait();
    };
    Request forget(5, fuse_opcode::FUSE_FORGET, 0, 0, 0, nullptr, {BodySegment::managed<fuse_forget_in>()});
    // On a runtime thread: with nothing ahead, the send runs in its own task.
    auto sending = runtime::spawn(channel->send(forget));
    writing.get_future().wait();

    // Each call has put its item in the queue when spawnImmediate returns.
    std::optional<runtime::TaskHandle<void>> closing;
    std::optional<runtime::TaskHandle<void>> opening;
    std::optional<runtime::TaskHandle<PendingReply>> starting;
    if (queueClose) {
      closing.emplace(runtime::spawnImmediate(channel->close()));
    } else {
      opening.emplace(runtime::spawnImmediate(channel->open()));  // a barrier that fails
      starting.emplace(runtime::spawnImmediate(channel->start(Request::statfs())));
    }
    // The forget is still blocked inside write at this point, with the other work queued behind
    // it. The transport must not be destroyed until that work is done.
    channel.reset();
    {
      std::lock_guard lock(fake->mutex);
      EXPECT_FALSE(fake->destroyed);
    }
    release.set_value();

    sending.blockUntilEnded();
    EXPECT_NO_THROW(sending.result());
    if (queueClose) {
      closing->blockUntilEnded();
      EXPECT_NO_THROW(closing->result());
      std::lock_guard lock(fake->mutex);
      EXPECT_TRUE(fake->deactivated);
    } else {
      opening->blockUntilEnded();
      // The queued open() runs on a channel that is already open, hence this kind; its failure
      // must not hold up the request behind it.
      expectChannelError([&] { opening->result(); }, Kind::unexpectedState);
      starting->blockUntilEnded();
      expectChannelError([&] { starting->result(); }, Kind::closed);
      std::lock_guard lock(fake->mutex);
      EXPECT_EQ(fake->written.size(), 1u);  // the forget only
    }
  }
}

TEST_F(ChannelTest, ConcurrentRequestsAnsweredFromAnotherThread) {
  runtime::blockingWait(channel.open());
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::uint64_t> toAnswer;
  bool done = false;
  fake->onWrite = [&](const Message& message) {
    std::lock_guard lock(mutex);
    toAnswer.push_back(message.body().value<fuse_in_header>(0).unique);
    wake.notify_one();
  };
  std::thread server([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      // With done set and ids still queued the loop goes on answering; it ends only when the queue
      // is empty as well.
      wake.wait(lock, [&] { return done || !toAnswer.empty(); });
      if (toAnswer.empty()) return;
      auto unique = toAnswer.front();
      toAnswer.pop_front();
      // Released before delivering, because a client that gets its answer sends its next request,
      // and that write takes the same mutex in onWrite.
      lock.unlock();
      // The body repeats the id, so each client can tell its own answer from one meant for another
      // of the four.
      deliver(outMessage(unique, 0, testing::bytesOf(unique)));
      lock.lock();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto request = Request::statfs();
        auto reply = channel.processAndWait(request);
        ASSERT_EQ(std::move(reply).consumeAs<std::uint64_t>([](std::uint64_t v) { return v; }), request.unique());
      }
    });
  }
  // Clients finish before done is set. In the other order the server could leave on an empty queue
  // while a client was about to send, and that client would wait for ever.
  for (auto& client : clients) client.join();
  {
    std::lock_guard lock(mutex);
    done = true;
    wake.notify_one();
  }
  server.join();
  runtime::blockingWait(channel.close());
}

TEST_F(ChannelTest, ProcessSuspendsTheTaskUntilTheReplyOrFailure) {
  runtime::blockingWait(channel.open());
  std::vector<std::thread> answers;
  fake->onWrite = [&](const Message& message) {
    const auto unique = message.body().value<fuse_in_header>(0).unique;
    const auto opcode = message.body().value<fuse_in_header>(0).opcode;
    // Answer from another thread, after the write has returned.
    answers.emplace_back([this, unique, opcode] {
      // The statfs request takes the 17 branch and gets its own id back as the body; the destroy
      // request gets -EACCES, which the caller sees as a positive EACCES.
      deliver(outMessage(unique, opcode == 17 ? 0 : -EACCES, testing::bytesOf(unique)));
    });
  };
  auto unique = runtime::blockingWait([&]() -> runtime::Async<std::uint64_t> {
    auto reply = co_await channel.process(Request::statfs());
    co_return std::move(reply).consumeAs<std::uint64_t>([](std::uint64_t v) { return v; });
  });
  EXPECT_NE(unique, 0u);
  auto error = runtime::blockingWait([&]() -> runtime::Async<int> {
    try {
      co_await channel.process(Request::destroy());
    } catch (const std::system_error& failure) {
      co_return failure.code().value();
    }
    co_return 0;
  });
  EXPECT_EQ(error, EACCES);
  // A std::thread that is still joinable ends the program when destroyed, so each is joined before
  // the vector goes.
  for (auto& thread : answers) thread.join();
  runtime::blockingWait(channel.close());
}

// With nothing ahead of it an operation runs in the calling task itself, no
// hand-off to the queue's tasks: the write sees the caller's task-local value.
// Behind a barrier it waits its turn on the queue.
TEST_F(ChannelTest, AnOperationWithNothingAheadRunsInTheCallingTask) {
  // The default of 0 is what a write reads where no value is bound, so it can be told apart from
  // the 7 bound below.
  static const runtime::TaskLocal<int> caller{0};
  runtime::blockingWait(channel.open());
  std::mutex mutex;
  std::vector<int> seen;
  fake->onWrite = [&](const Message&) {
    std::lock_guard lock(mutex);
    seen.push_back(caller.get());
  };
  Request forget(5, fuse_opcode::FUSE_FORGET, 0, 0, 0, nullptr, {BodySegment::managed<fuse_forget_in>()});
  runtime::blockingWait(caller.withValue(7, [&]() -> runtime::Async<void> {
    runtime::Async<PendingReply> starting = channel.start(Request::statfs());
    co_await std::move(starting);
    runtime::Async<void> sending = channel.send(forget);
    co_await std::move(sending);
  }));
  {
    std::lock_guard lock(mutex);
    // One entry for the start and one for the send, both written where the caller's 7 was visible.
    EXPECT_EQ(seen, (std::vector<int>{7, 7}));
  }
  runtime::blockingWait(channel.close());
}

// Requests from many tasks around a close: those written before it are
// failed by it, the later ones refused; none is written once the transport
// is being deactivated.
TEST_F(ChannelTest, RequestsRacingACloseAreWrittenBeforeItOrRefused) {
  runtime::blockingWait(channel.open());
  std::atomic<bool> deactivating{false};
  std::atomic<int> lateWrites{0};
  std::mutex mutex;
  std::condition_variable wrote;
  int writes = 0;
  fake->onWrite = [&](const Message&) {
    // Counts writes made after deactivate began; the flag is set inside deactivate, ahead of the
    // close completing.
    if (deactivating.load()) ++lateWrites;
    std::lock_guard lock(mutex);
    ++writes;
    wrote.notify_all();
  };
  fake->onDeactivate = [&] { deactivating = true; };
  std::atomic<int> refused{0}, failedByClose{0}, other{0};
  auto requester = [&]() -> runtime::Async<void> {
    for (int i = 0; i < 50; ++i) {
      try {
        runtime::Async<Reply> processing = channel.process(Request::statfs());
        co_await std::move(processing);
        // Nothing in this test answers, so a reply here would be as unexpected as an error of
        // another kind.
        ++other;
      } catch (const ChannelError& error) {
        if (error.kind() == Kind::notConnected) ++refused;
        else if (error.kind() == Kind::closed) ++failedByClose;
        else ++other;
      }
    }
  };
  std::vector<runtime::TaskHandle<void>> requesters;
  for (int t = 0; t < 8; ++t) requesters.push_back(runtime::spawn(requester));
  {
    // Every requester waits for its first answer, which never comes.
    std::unique_lock lock(mutex);
    // The time limit only keeps a broken run from hanging. Eight writes mean that each of the
    // eight tasks is held in its first request.
    EXPECT_TRUE(wrote.wait_for(lock, std::chrono::seconds(30), [&] { return writes == 8; }));
  }
  runtime::blockingWait(channel.close());
  for (auto& handle : requesters) handle.blockUntilEnded();
  EXPECT_EQ(lateWrites.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(failedByClose.load(), 8);
  // Of its 50 requests each task has one failed by the close and 49 refused afterwards, which
  // makes 392 in total.
  EXPECT_EQ(refused.load(), 8 * 49);
  EXPECT_EQ(channel.pendingCount(), 0u);
}

}  // namespace
}  // namespace quarn::channel
