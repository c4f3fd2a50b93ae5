// Connections within one process: an anonymous listener and clients of its
// endpoint, over real socketpairs and the process's event loop.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/xpc/connection.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/tests/event_recorder.h"
#include "platform/xpc/tests/tracked_listener.h"

namespace quarn::xpc {
namespace {

using testing::EventRecorder;
using testing::TrackedListener;

// Builds the message that the tests send and `Server::handle` dispatches on. `value` is present
// even when a caller leaves it out, so a bare "echo" comes back with 0, which the credentials test
// checks for.
Object request(std::string_view op, std::int64_t value = 0) {
  auto message = Object::dictionary();
  message.set("op", Object::string(op));
  message.set("value", Object::int64(value));
  return message;
}

// An anonymous listener whose peers answer "echo" at once, collect "hold"
// requests until `holdCount` have arrived and then answer them in reverse
// order, and count one-way "count" messages.
class Server {
public:
  // With the default of 0 a "hold" request is answered at once: the first reply makes the list one
  // long, which is not below 0. A larger count makes the server wait, so a test must send at least
  // that many "hold" requests to see a reply.
  explicit Server(std::size_t holdCount = 0) : holdCount_(holdCount) {}

  Connection& listener() { return listener_.connection(); }
  void activate() { listener_.activate(); }
  void cancel() { listener_.cancel(); }

  EventRecorder listenerEvents;
  // Filled before a message is acted on, and with errors as well as requests. A test that waits
  // here knows that the server has received its request, not that it has been answered.
  EventRecorder peerEvents;
  EventRecorder pushedAll;  // a "push" request's messages have all been sent
  std::atomic<int> counted{0};

private:
  // Runs for dictionaries only; errors are recorded by the caller and stop there. "count" is dealt
  // with before a reply is created because it is one-way. Each later branch either fills in the
  // reply and falls through to the send at the end, or returns after sending, keeping or dropping
  // the reply itself.
  void handle(const Object& message) {
    auto op = message.getString("op");
    if (op == "count") {
      ++counted;
      return;
    }
    auto reply = createReply(message);
    // Without a reply object there is nobody to answer, so the branches below can fill in `reply`
    // without checking it again.
    if (!reply) return;
    if (op == "get-count") {
      reply.set("value", Object::int64(counted.load()));
    } else if (op == "echo") {
      reply.set("value", message.get("value"));
    } else if (op == "hold") {
      reply.set("value", message.get("value"));
      // Filled under the lock but sent after it is released, so no send happens while `mutex_` is
      // held. With a hold count of 16, fifteen calls return early and the sixteenth takes the
      // whole batch, newest first. Clearing `held_` lets the next batch count from zero.
      std::vector<Object> release;
      {
        std::lock_guard lock(mutex_);
        held_.push_back(reply);
        if (held_.size() < holdCount_) return;
        release.assign(held_.rbegin(), held_.rend());
        held_.clear();
      }
      // Each reply is routed by its own remote connection, not by that of the request that
      // completed the batch, so a batch may span several clients.
      for (auto& r : release) remoteConnection(r).send(r);
      return;
    } else if (op == "never") {
      // The reply is dropped unsent. The client's request stays outstanding until its connection
      // ends, which is what the cancellation and server-gone tests need.
      return;
    } else if (op == "push") {
      // `value` one-way messages of `size` bytes, the reply, one more.
      auto peer = remoteConnection(message);
      const auto pushes = message.getInt64("value");
      std::string payload(static_cast<std::size_t>(message.getInt64("size")), 'p');
      for (std::int64_t i = 0; i < pushes; ++i) {
        // The index travels as `value`, and the message after the reply carries `pushes` itself.
        // With 24 pushes the client's handler should therefore see 0 to 23 from before the reply
        // and 24 from after it, an unbroken run that shows up any loss or reordering.
        auto pushed = request("pushed", i);
        pushed.set("payload", Object::data(payload.data(), payload.size()));
        peer.send(pushed);
      }
      reply.set("value", Object::int64(pushes));
      peer.send(reply);
      peer.send(request("pushed", pushes));
      pushedAll.record(reply);
      return;
    }
    remoteConnection(reply).send(reply);
  }

  const std::size_t holdCount_;
  std::mutex mutex_;
  // Replies waiting for the batch to fill, in order of arrival; guarded by `mutex_`.
  std::vector<Object> held_;
  // Last: its handlers use the members above until it is gone.
  TrackedListener listener_{Connection::createAnonymousListener(),
                            [this](const Object& message) {
                              // Recording comes first, so an event is visible to a waiting test
                              // even when `handle` then blocks in a send or never answers.
                              peerEvents.record(message);
                              if (message.is(Type::dictionary)) handle(message);
                            },
                            [this](const Object& event) { listenerEvents.record(event); }};
};

// The connection comes back already activated, with its events going to `events`, so that recorder
// has to outlive it. Tests that need a target queue build the connection by hand instead, to set
// the queue before activation.
Connection client(Server& server, EventRecorder& events) {
  return events.recording(Connection::createFromEndpoint(server.listener().endpoint()));
}

// The hold count equals the number of requests, so no reply leaves until all 16 are outstanding
// together. That makes the matching of replies to requests matter, since they come back in a
// different order from the one they were sent in.
TEST(Connection, ConcurrentRequestsEachGetTheirOwnReply) {
  constexpr int count = 16;
  Server server(count);
  server.activate();
  EventRecorder events;
  auto connection = client(server, events);
  EventRecorder replies;
  for (int i = 0; i < count; ++i) {
    connection.sendWithReply(request("hold", i), [&replies, i](const Object& reply) {
      // Each handler compares the value with its own captured `i`. A wrong match is stored as a
      // string, so the type check below catches it without the handler having to assert on another
      // thread.
      replies.record(reply.getInt64("value") == i ? Object::int64(i) : Object::string("mismatch"));
    });
  }
  ASSERT_TRUE(replies.waitForCount(count));
  std::vector<std::int64_t> order;
  for (auto& r : replies.events()) {
    ASSERT_TRUE(r.is(Type::int64)) << "a reply reached another request's handler";
    order.push_back(r.int64Value());
  }
  // Requests leave in the order 0 to 15 and the server releases the newest first, so the first
  // reply recorded must be 15.
  EXPECT_EQ(order.front(), count - 1) << "the server answered in reverse order";
  EXPECT_EQ(connection.sendWithReplySync(request("echo", 77)).getInt64("value"), 77);
  // Cancels and waits for the final event, because the handler refers to `events`, which is
  // destroyed when the test returns.
  ASSERT_TRUE(events.finish(connection));
}

TEST(Connection, BarrierRunsAfterEveryEarlierSend) {
  Server server;
  server.activate();
  EventRecorder events;
  auto connection = client(server, events);
  for (int i = 0; i < 100; ++i) connection.send(request("count"));
  EventRecorder barrier;
  // The barrier's block asks for the count over the same connection, so its request queues behind
  // whatever was sent before it. Had the barrier run ahead of some of the sends, the server would
  // have answered with less than 100.
  connection.sendBarrier([&] { barrier.record(connection.sendWithReplySync(request("get-count"))); });
  ASSERT_TRUE(barrier.waitForCount(1));
  EXPECT_EQ(barrier.events()[0].getInt64("value"), 100);
  ASSERT_TRUE(events.finish(connection));
}

TEST(Connection, CancelAnswersOutstandingRepliesOnceAndEndsWithInvalid) {
  Server server;
  server.activate();
  EventRecorder events;
  auto connection = client(server, events);
  EventRecorder replies;
  for (int i = 0; i < 3; ++i)
    connection.sendWithReply(request("never"), [&](const Object& reply) { replies.record(reply); });
  // All three requests must have reached the server before the cancel; otherwise the test could be
  // cancelling messages still on their way out rather than requests awaiting a reply.
  ASSERT_TRUE(server.peerEvents.waitForCount(3));
  connection.cancel();
  ASSERT_TRUE(replies.waitForCount(3));
  ASSERT_TRUE(events.waitForCount(1));
  for (auto& reply : replies.events()) EXPECT_EQ(reply, errorConnectionInvalid());
  EXPECT_EQ(events.events().back(), errorConnectionInvalid());
  // Later sends fail the same way, still exactly once each.
  EXPECT_EQ(connection.sendWithReplySync(request("echo")), errorConnectionInvalid());
  // Still three: neither the cancel nor the failed synchronous call ran an earlier reply handler a
  // second time.
  EXPECT_EQ(replies.count(), 3u);
  // The server's peer learns that the client went away.
  ASSERT_TRUE(server.peerEvents.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
}

TEST(Connection, AClientOfACancelledListenerIsInvalid) {
  Server server;
  server.activate();
  auto endpoint = server.listener().endpoint();
  server.cancel();
  // The endpoint was taken while the listener was alive. Waiting for the listener's own final
  // event makes sure the cancellation has taken effect before the client tries to connect; without
  // it the client could race the shutdown.
  ASSERT_TRUE(server.listenerEvents.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  EventRecorder events;
  auto connection = events.recording(Connection::createFromEndpoint(endpoint));
  // Creating a connection from a dead endpoint reports nothing by itself. The failure surfaces in
  // the reply to the first request and in the event handler.
  EXPECT_EQ(connection.sendWithReplySync(request("echo")), errorConnectionInvalid());
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_EQ(events.events().back(), errorConnectionInvalid());
}

TEST(Connection, SuspendedConnectionHoldsEventsUntilResumed) {
  Server server;
  server.activate();
  EventRecorder events;
  auto connection = client(server, events);
  // Suspension holds back handlers, not the socket: the synchronous call below still gets its 6
  // while the asynchronous reply with 5 waits for `resume`.
  connection.suspend();
  EventRecorder replies;
  connection.sendWithReply(request("echo", 5), [&](const Object& r) { replies.record(r); });
  // The reply has arrived once a later synchronous call (delivered inline) returns.
  EXPECT_EQ(connection.sendWithReplySync(request("echo", 6)).getInt64("value"), 6);
  EXPECT_EQ(replies.count(), 0u);
  connection.resume();
  ASSERT_TRUE(replies.waitForCount(1));
  EXPECT_EQ(replies.events()[0].getInt64("value"), 5);
  ASSERT_TRUE(events.finish(connection));
}

// A synchronous caller reads its reply itself when it can: what the peer
// sends before the reply (enough to pause reading while the handler is held)
// and after it must still reach the handler, in order.
TEST(Connection, MessagesAroundASynchronousReplyReachTheHandlerInOrder) {
  struct Case {
    std::int64_t pushes;
    std::int64_t size;
    bool handlerHeld;  // until the server has sent everything
  };
  // With no pushes only the message after the reply is tested. The second case sends many small
  // messages, and the third sends 24 MiB while the handler cannot run, so undelivered messages
  // pile up on the client.
  for (auto c : {Case{0, 0, false}, Case{200, 64, false}, Case{24, 1 << 20, true}}) {
    SCOPED_TRACE(fmt::format("{} pushes of {} bytes", c.pushes, c.size));
    Server server;
    server.activate();
    auto target = dispatch::Queue::serial("test.target");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies the serial target queue so that no handler can run on it. The future is captured by
    // value because the block may outlive this iteration, and the timeout keeps a failed test from
    // blocking the queue for good.
    if (c.handlerHeld) target.async([released] { released.wait_for(std::chrono::seconds(60)); });
    EventRecorder events;
    auto connection = Connection::createFromEndpoint(server.listener().endpoint());
    connection.setTargetQueue(target);
    // Keeps only the index of each message, which drops the large payloads and lets the loop below
    // compare integers directly. Errors are kept whole so that `finish` can recognise the last
    // one.
    connection.setEventHandler([&](const Object& e) { events.record(e.is(Type::dictionary) ? e.get("value") : e); });
    connection.activate();
    // In the third case the target queue is already blocked here, so this also shows that a
    // synchronous reply needs no turn on that queue.
    ASSERT_EQ(connection.sendWithReplySync(request("echo", 1)).getInt64("value"), 1);
    auto message = request("push", c.pushes);
    message.set("size", Object::int64(c.size));
    // The call waits on its own thread, leaving this one free to release the handler once the
    // server has sent everything. Made here directly, it would put the release behind the call it
    // may depend on.
    auto call = std::async(std::launch::async, [&] { return connection.sendWithReplySync(message); });
    ASSERT_TRUE(server.pushedAll.waitForCount(1));
    release.set_value();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hang guard";
    EXPECT_EQ(call.get().getInt64("value"), c.pushes);
    // One event more than the pushes, for the message sent after the reply. The reply itself must
    // not be among them, as it belongs to the caller.
    ASSERT_TRUE(events.waitForCount(static_cast<std::size_t>(c.pushes) + 1));
    auto values = events.events();
    for (std::int64_t i = 0; i <= c.pushes; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)].int64Value(), i);
    ASSERT_TRUE(events.finish(connection));
  }
}

// Large data travels by reference in many pieces of one frame, each way,
// through writes the socket may take only in part.
TEST(Connection, AMessageOfManyLargePiecesArrivesWhole) {
  Server server;
  server.activate();
  EventRecorder events;
  auto connection = client(server, events);
  std::vector<std::string> payloads;
  auto array = Object::array();
  for (char fill : {'a', 'b', 'c', 'd', 'e'}) {
    payloads.emplace_back(300 * 1024, fill);
    // The array borrows the string's bytes, so `payloads` has to outlive the message. Growing the
    // vector moves the strings, but ones this long keep their characters on the heap, and a move
    // hands over that buffer, leaving earlier pointers valid.
    array.append(Object::dataNoCopy(payloads.back().data(), payloads.back().size(), nullptr));
    array.append(Object::int64(fill));  // small values between them go into the frame's own bytes
  }
  auto message = request("echo");
  message.set("value", array);
  auto reply = connection.sendWithReplySync(message);
  auto back = reply.get("value");
  // Five payloads give ten elements: data at even indexes and the fill character as an integer at
  // odd ones, so index 0 holds the run of 'a' and index 1 holds 97.
  ASSERT_EQ(back.count(), 2 * payloads.size()) << reply.description();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto data = back.at(2 * i);
    EXPECT_EQ(std::string_view(static_cast<const char*>(data.dataBytes()), data.length()), payloads[i]);
    EXPECT_EQ(back.at(2 * i + 1).int64Value(), payloads[i][0]);
  }
  ASSERT_TRUE(events.finish(connection));
}

// The caller may be the one reading the socket when its connection ends.
TEST(Connection, ASynchronousCallEndsWithInvalidWhenItsConnectionEndsWhileItWaits) {
  for (bool serverGoes : {false, true}) {
    SCOPED_TRACE(serverGoes ? "the server goes away" : "the client cancels");
    // Held by pointer so that the server can be destroyed in the middle of the test, while the
    // client is still waiting.
    auto server = std::make_unique<Server>();
    server->activate();
    EventRecorder events;
    auto connection = client(*server, events);
    auto call = std::async(std::launch::async, [&] { return connection.sendWithReplySync(request("never")); });
    ASSERT_TRUE(server->peerEvents.waitForCount(1));
    if (serverGoes)
      server.reset();
    else
      connection.cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hang guard";
    EXPECT_EQ(call.get(), errorConnectionInvalid());
    // Uses a plain wait instead of `finish`, since in both cases the connection has already been
    // ended by this point.
    ASSERT_TRUE(events.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  }
}

TEST(Connection, EventsRunOnTheTargetQueueAndRepliesOnTheirOwnQueue) {
  Server server;
  server.activate();
  auto target = dispatch::Queue::serial("test.target");
  auto replyQueue = dispatch::Queue::serial("test.replies");
  EventRecorder events;
  auto connection = Connection::createFromEndpoint(server.listener().endpoint());
  connection.setTargetQueue(target);
  connection.setEventHandler([&](const Object& e) { events.record(Object::boolean(target.isCurrent())); (void)e; });
  connection.activate();
  EventRecorder onQueue;
  // A reply handler given a queue of its own must run there. The one below without a queue, and
  // the barrier, fall back to the connection's target queue. Each records whether it was on the
  // expected queue, so the three results can arrive in any order.
  connection.sendWithReply(request("echo"), replyQueue, [&](const Object&) {
    onQueue.record(Object::boolean(replyQueue.isCurrent()));
  });
  connection.sendWithReply(request("echo"), [&](const Object&) { onQueue.record(Object::boolean(target.isCurrent())); });
  connection.sendBarrier([&] { onQueue.record(Object::boolean(target.isCurrent())); });
  ASSERT_TRUE(onQueue.waitForCount(3));
  for (auto& e : onQueue.events()) EXPECT_TRUE(e.boolValue());
  connection.cancel();
  // The final event produced by the cancel must also be delivered on the target queue.
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_TRUE(events.events()[0].boolValue());
}

TEST(Connection, PeerCredentialsComeFromTheKernel) {
  Server server;
  server.activate();
  EventRecorder events;
  auto connection = client(server, events);
  // A full round trip comes first, so that the peer has been heard from before its credentials are
  // read. Both ends live in this process, hence the comparison with its own pid and effective uid.
  EXPECT_EQ(connection.sendWithReplySync(request("echo")).getInt64("value"), 0);
  EXPECT_EQ(connection.peerCredentials().pid, ::getpid());
  EXPECT_EQ(connection.peerCredentials().uid, ::geteuid());
  ASSERT_TRUE(events.finish(connection));
}

// Gives fixed answers by the requirement's text and ignores the process. "malformed" is refused as
// a requirement, "accept" is met by every peer, and any other text, such as "reject", is well
// formed but never met.
class FixedEvaluator : public PeerRequirementEvaluator {
public:
  bool isValid(std::string_view requirement) override { return requirement != "malformed"; }
  bool isSatisfied(std::string_view requirement, const system::PeerProcess&) override { return requirement == "accept"; }
};

TEST(Connection, APeerThatFailsTheListenersRequirementGetsTheRequirementError) {
  setPeerRequirementEvaluator(std::make_shared<FixedEvaluator>());
  struct Case {
    const char* requirement;
    bool admitted;
  };
  for (auto c : {Case{"accept", true}, Case{"reject", false}}) {
    SCOPED_TRACE(c.requirement);
    Server server;
    // Set before the listener is activated, so that it already applies when the first client
    // connects.
    ASSERT_EQ(server.listener().setPeerCodeSigningRequirement(c.requirement), 0);
    server.activate();
    EventRecorder events;
    auto connection = client(server, events);
    auto reply = connection.sendWithReplySync(request("echo", 1));
    if (c.admitted) {
      EXPECT_EQ(reply.getInt64("value"), 1);
      ASSERT_TRUE(events.finish(connection));
      continue;
    }
    EXPECT_EQ(reply, errorPeerCodeSigningRequirement());
    // A rejected client gets two events in a fixed order: the reason first, then the invalid error
    // that ends the connection. The pending request is answered with the reason.
    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.events()[0], errorPeerCodeSigningRequirement());
    EXPECT_EQ(events.events()[1], errorConnectionInvalid());
    // The server's session sees the same error, and never the request.
    ASSERT_TRUE(server.peerEvents.waitForCount(2));
    EXPECT_EQ(server.peerEvents.events()[0], errorPeerCodeSigningRequirement());
  }
  // A malformed requirement is turned down when it is set, before any peer is involved. This has
  // to run while the evaluator is still installed, so it precedes the reset below.
  EXPECT_NE(Connection::createAnonymousListener().setPeerCodeSigningRequirement("malformed"), 0);
  setPeerRequirementEvaluator(nullptr);
}

// A misbehaving server: a raw socket on a Mach service's path, driven by the test.
class FakeMachServer {
public:
  // The pid in the name keeps test processes running at the same time from binding the same
  // service. The check is an EXPECT because a fatal assertion cannot be used in a constructor.
  explicit FakeMachServer(std::string_view what) : name_(fmt::format("fake.{}.{}", what, ::getpid())) {
    listening_ = bindMachServiceListener(name_);
    EXPECT_TRUE(listening_) << std::strerror(errno);
  }
  const std::string& name() const { return name_; }
  system::UniqueFd accept() { return system::UniqueFd(::accept(listening_.get(), nullptr, nullptr)); }
  // A client with one request outstanding.
  Connection client(EventRecorder& events, EventRecorder& replies) {
    // Both recorders are held by reference and must outlive the returned connection. The request
    // left outstanding gives each test a reply handler through which to observe how the connection
    // was dropped.
    auto connection = events.recording(Connection::createMachService(name_));
    connection.sendWithReply(request("echo"), [&replies](const Object& r) { replies.record(r); });
    return connection;
  }

private:
  std::string name_;
  system::UniqueFd listening_;
};

TEST(Connection, AServerThatDoesNotGreetFirstIsDropped) {
  FakeMachServer server("greeting");
  EventRecorder events, replies;
  auto connection = server.client(events, replies);
  system::UniqueFd accepted = server.accept();
  // The frame itself is well formed; only its place is wrong, since a hello has to come first.
  auto frame = wire::encodeFrame(wire::FrameKind::message, 0, request("sneaky"));
  ASSERT_EQ(io::writeFrame(accepted.get(), *frame), 0);
  ASSERT_TRUE(replies.waitForCount(1));
  EXPECT_EQ(replies.events()[0], errorConnectionInterrupted());
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_EQ(events.events()[0], errorConnectionInterrupted()) << "the message never reaches the handler";
  // The interruption did not end this connection: one made by service name reports a lost server
  // as interrupted and gets its invalid event only on cancel. A connection made from an endpoint
  // goes straight to invalid.
  ASSERT_TRUE(events.finish(connection));
}

TEST(Connection, APeerThatStopsReadingIsDropped) {
  // The limit is shared by the whole process, so it is lowered before the client exists and put
  // back at the end for the tests that follow.
  setSendStallLimitForTesting(std::chrono::milliseconds(100));
  FakeMachServer server("stalled");
  EventRecorder events, replies;
  auto connection = server.client(events, replies);
  system::UniqueFd accepted = server.accept();  // greets, then reads nothing
  // A proper greeting, so that the drop can only come from the stalled sends and not from the
  // missing hello that the previous test covers.
  auto hello = wire::encodeFrame(wire::FrameKind::hello, 0, Object());
  ASSERT_EQ(io::writeFrame(accepted.get(), *hello), 0);
  std::string big(1 << 20, 'x');
  auto message = request("echo", 0);
  message.set("payload", Object::dataNoCopy(big.data(), big.size(), nullptr));
  // At most 8 MiB in all. The loop stops early once the outstanding request has failed, since that
  // already shows the peer was dropped.
  for (int i = 0; i < 8 && replies.count() == 0; ++i) connection.send(message);  // fills both buffers, then stalls
  ASSERT_TRUE(replies.waitForCount(1));
  EXPECT_EQ(replies.events()[0], errorConnectionInterrupted());
  ASSERT_TRUE(events.finish(connection));
  setSendStallLimitForTesting(std::chrono::seconds(60));
}

// A client that requires something of its server says nothing until the
// server has greeted and passed: a message must not reach an impostor first.
TEST(Connection, AClientWithARequirementSendsNothingBeforeTheGreetingAndTheCheck) {
  setPeerRequirementEvaluator(std::make_shared<FixedEvaluator>());
  struct Case {
    const char* requirement;
    bool serverPasses;
  };
  for (auto c : {Case{"accept", true}, Case{"reject", false}}) {
    SCOPED_TRACE(c.requirement);
    FakeMachServer server(c.requirement);
    auto connection = Connection::createMachService(server.name());
    EventRecorder events, replies;
    // Wired by hand instead of through `recording`, which would activate the connection before the
    // requirement could be set.
    connection.setEventHandler([&events](const Object& e) { events.record(e); });
    ASSERT_EQ(connection.setPeerCodeSigningRequirement(c.requirement), 0);
    connection.activate();
    connection.sendWithReply(request("secret"), [&replies](const Object& r) { replies.record(r); });
    system::UniqueFd accepted = server.accept();
    // The send has returned: whatever the client would write before the
    // greeting is on its way. The greeting goes out only after that.
    auto hello = wire::encodeFrame(wire::FrameKind::hello, 0, Object());
    ASSERT_EQ(io::writeFrame(accepted.get(), *hello), 0);
    wire::FrameReader reader;
    std::optional<PeerCredentials> credentials;
    std::string problem;
    std::optional<wire::FrameReader::Frame> frame;
    // Bounded by the client: it either sends or hangs up.
    while (!frame) {
      pollfd entry{accepted.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&entry, 1, 30'000), 1) << "hang guard";
      // Bytes may arrive in pieces, so the reader keeps partial input between rounds and `pop`
      // yields nothing until a frame is whole. Any outcome other than progress or would-block
      // means that no more will come, which is the expected end for "reject".
      auto outcome = io::readSome(accepted.get(), reader, credentials, problem);
      if (outcome != io::ReadOutcome::progressed && outcome != io::ReadOutcome::wouldBlock) break;
      frame = reader.pop();
    }
    // For "reject" no frame of any kind may have arrived, and the pending request must fail with
    // the requirement error instead.
    EXPECT_EQ(frame.has_value(), c.serverPasses) << "the message leaves only for a server that passed";
    if (!c.serverPasses) {
      ASSERT_TRUE(replies.waitForCount(1));
      EXPECT_EQ(replies.events()[0], errorPeerCodeSigningRequirement());
    }
    connection.cancel();
    ASSERT_TRUE(events.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  }
  setPeerRequirementEvaluator(nullptr);
}

TEST(Connection, APeerThatReadsTooSlowlyForOneFrameIsDroppedThoughEveryWriteProgresses) {
  // Every read below lets the sender make some progress, so a limit on single writes alone would
  // never expire. At 64 KiB per 5 ms, half a second moves about 6 MiB, while the 32 MiB payload
  // would need 512 such reads, or more than 2.5 seconds.
  setSendStallLimitForTesting(std::chrono::milliseconds(500));
  FakeMachServer server("trickle");
  EventRecorder events, replies;
  auto connection = server.client(events, replies);
  system::UniqueFd accepted = server.accept();
  auto hello = wire::encodeFrame(wire::FrameKind::hello, 0, Object());
  ASSERT_EQ(io::writeFrame(accepted.get(), *hello), 0);
  std::string big(32 << 20, 'x');
  auto message = request("echo", 0);
  message.set("payload", Object::dataNoCopy(big.data(), big.size(), nullptr));
  connection.send(message);
  // Takes a little at a time, far below what the frame needs to leave within the limit.
  std::vector<char> chunk(64 * 1024);
  std::size_t taken = 0;
  for (;;) {
    ssize_t n = ::recv(accepted.get(), chunk.data(), chunk.size(), 0);
    // Zero or an error means the client has hung up, which is the only way out of this loop.
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(taken, big.size()) << "the frame went out at the slow peer's pace";
  ASSERT_TRUE(replies.waitForCount(1));
  EXPECT_EQ(replies.events()[0], errorConnectionInterrupted());
  ASSERT_TRUE(events.finish(connection));
  setSendStallLimitForTesting(std::chrono::seconds(60));
}

TEST(Connection, ServerGoneEndsAnEndpointCallWithInvalid) {
  auto server = std::make_unique<Server>();
  server->activate();
  EventRecorder events;
  auto connection = client(*server, events);
  EventRecorder replies;
  connection.sendWithReply(request("never"), [&](const Object& r) { replies.record(r); });
  ASSERT_TRUE(server->peerEvents.waitForCount(1));
  // Destroying the server cancels nothing on the client's side. The asynchronous reply and the
  // event handler must both learn of it from the closed connection, and no `finish` is needed
  // after that.
  server.reset();
  ASSERT_TRUE(replies.waitForCount(1));
  EXPECT_EQ(replies.events()[0], errorConnectionInvalid());
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_EQ(events.events().back(), errorConnectionInvalid());
}

// Messages handled on the reading thread need no turn on the target queue
// (kept busy here until they all arrived), and still come one at a time and
// in order, also while a suspension makes some of them wait on the queue.
TEST(Connection, MessagesHandledOnTheReadingThreadNeedNoTurnOnTheQueueAndKeepTheirOrder) {
  constexpr std::int64_t perPhase = 200;
  auto busy = dispatch::Queue::serial("test.busy");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the peer's target queue, so any message seen during the first phase must have been
  // handled without it.
  busy.async([released] { released.wait_for(std::chrono::seconds(60)); });

  // The handler may still be returning from the last event when the test
  // ends: what it touches outlives the test.
  struct Observed {
    EventRecorder received;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  auto observed = std::make_shared<Observed>();
  EventRecorder& received = observed->received;
  // Guards `peer`, which the listener's handler assigns on another thread while the test later
  // suspends and resumes it.
  std::mutex peerMutex;
  Connection peer;
  auto listener = Connection::createAnonymousListener();
  listener.setEventHandler([&](const Object& event) {
    auto accepted = Connection::from(event);
    // The listener's final error event carries no connection, so there is nothing to set up.
    if (!accepted) return;
    accepted.setTargetQueue(busy);
    accepted.handleMessagesOnReadingThread();
    accepted.setEventHandler([observed](const Object& message) {
      // The previous value is zero unless another call is still inside the handler, so overlapping
      // calls are noticed even when the recorded order happens to be right.
      if (observed->inside.fetch_add(1) != 0) observed->overlapped = true;
      observed->received.record(message.is(Type::dictionary) ? message.get("value") : message);
      observed->inside.fetch_sub(1);
    });
    {
      std::lock_guard lock(peerMutex);
      // Stored before activation, so once a message has been recorded the test can count on `peer`
      // being set.
      peer = accepted;
    }
    accepted.activate();
  });
  listener.activate();
  EventRecorder clientEvents;
  auto connection = clientEvents.recording(Connection::createFromEndpoint(listener.endpoint()));

  for (std::int64_t i = 0; i < perPhase; ++i) connection.send(request("count", i));
  // The result is kept and the queue freed before the assertion, so a failure does not leave the
  // queue blocked until its timeout.
  const bool passedTheBusyQueue = received.waitForCount(perPhase);
  release.set_value();
  ASSERT_TRUE(passedTheBusyQueue) << received.count() << " of " << perPhase << " messages handled";

  // Suspended midway: what arrives meanwhile queues, what follows the
  // resumption must wait behind it.
  std::thread sender([&] {
    for (std::int64_t i = perPhase; i < 3 * perPhase; ++i) connection.send(request("count", i));
  });
  // Waits for 210 messages, ten into the second phase, so that the suspension lands while the
  // sender is likely still busy with numbers 200 to 599.
  ASSERT_TRUE(received.waitForCount(perPhase + 10));
  {
    std::lock_guard lock(peerMutex);
    peer.suspend();
  }
  std::this_thread::yield();
  {
    std::lock_guard lock(peerMutex);
    peer.resume();
  }
  sender.join();
  ASSERT_TRUE(received.waitForCount(3 * perPhase));
  auto values = received.events();
  // Numbers 0 to 599 must be in order across both phases, including where delivery moves from the
  // reading thread to the queue and back.
  for (std::int64_t i = 0; i < 3 * perPhase; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)].int64Value(), i);
  EXPECT_FALSE(observed->overlapped.load());

  connection.cancel();
  ASSERT_TRUE(clientEvents.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  ASSERT_TRUE(received.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  listener.cancel();
  std::lock_guard lock(peerMutex);
  peer = Connection();
}

// The reactor waits for the next arrival once a receive says the socket is
// drained, so that must hold even where the kernel ends a receive early:
// after a message that carried descriptors, with another one behind it.
TEST(SocketIo, AReceiveSaysDrainedOnlyWhenNothingIsLeft) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  system::UniqueFd reading = system::UniqueFd::adopt(pair[0]);
  system::UniqueFd writing = system::UniqueFd::adopt(pair[1]);
  auto carrying = request("carrying");
  // Any open descriptor would do; what matters is that the first frame carries one and the second
  // does not.
  carrying.set("fd", Object::fileDescriptor(writing.get()));
  for (const auto& body : {carrying, request("plain")}) {
    auto frame = wire::encodeFrame(wire::FrameKind::message, 0, body);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(io::writeFrame(writing.get(), *frame), 0);
  }
  wire::FrameReader reader;
  std::optional<PeerCredentials> credentials;
  std::string problem;
  std::size_t frames = 0;
  for (;;) {
    bool drained = false;
    auto outcome = io::readSome(reading.get(), reader, credentials, problem, &drained);
    // Every round must make progress. If the socket were empty but not reported as drained, the
    // next round would return would-block and fail here.
    ASSERT_EQ(outcome, io::ReadOutcome::progressed) << problem << " after " << frames << " frames";
    while (reader.pop()) ++frames;
    if (drained) break;
  }
  // Catches the opposite error: a drained report after the first frame alone would leave the count
  // at 1. The last read then confirms that the socket really was empty.
  EXPECT_EQ(frames, 2u);
  EXPECT_EQ(io::readSome(reading.get(), reader, credentials, problem), io::ReadOutcome::wouldBlock);
}

}  // namespace
}  // namespace quarn::xpc
