// Sessions, listeners, the dispatcher and the server inside one process, over
// real sockets: reply framing, the no-reply rules and their log lines, the
// task-local current session and server, and the server's set of sessions.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/runtime/task.h"
#include "platform/system/system_version.h"
#include "platform/time/clock.h"
#include "platform/xpc/peer_requirement.h"
#include "xpc/tests/call_outcome.h"
#include "xpc/tests/test_methods.h"
#include "xpc/tests/wire_objects.h"
#include "xpc/xpc_server.h"

namespace quarn::qnxpc {
namespace {

using testing::dict;
using testing::Number;
using testing::NumberFailure;
using testing::negative;
using testing::wait;
namespace TestMethod = testing::TestMethod;
using xpc::Object;

// Waits (bounded) for a condition that another thread makes true.
bool eventually(const std::function<bool()>& condition) {
  // At most 500 passes with 10 ms between them, so about five seconds. The condition runs
  // repeatedly on the calling thread and must read shared state in a thread-safe way.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a change made during that sleep still counts.
  return condition();
}

// An in-process server on an anonymous listener serving the test methods.
struct LocalServer {
  // Kept as a member so that a test can register further handlers on a server that is already
  // running.
  std::shared_ptr<XPCDispatcher> dispatcher = XPCDispatcher::make();
  std::shared_ptr<XPCServer> server;
  Object endpoint;

  // The methods are registered before activation, so the first request cannot meet a dispatcher
  // without handlers.
  LocalServer() {
    testing::registerTestMethods(*dispatcher);
    auto service = XPCServer::Service::anonymous(std::nullopt, dispatcher);
    endpoint = service.endpoint();
    server = XPCServer::make({service});
    server->activate();
  }
  // Runs even after a test has cancelled the server itself, which relies on a repeated cancel
  // being harmless.
  ~LocalServer() { server->cancel(); }

  // Each call opens a separate connection, which the server counts as a session of its own. The
  // caller owns the result, and dropping it disconnects.
  std::shared_ptr<XPCSession> client() const {
    return XPCClient::session(XPCClient::Anonymous{endpoint}, std::nullopt);
  }
};

TEST(XPCSession, TypedCallsOfEveryShape) {
  LocalServer local;
  auto session = local.client();
  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{5})).value(), Number{5});
  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{-2})).error(), NumberFailure(negative{-2}));
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{4})).value(), Number{8});
  EXPECT_TRUE(wait(session->perform(TestMethod::check, Number{1})).has_value());
  EXPECT_EQ(wait(session->perform(TestMethod::check, Number{-1})).error(), NumberFailure(negative{-1}));
  session->perform(TestMethod::note, Number{7});
  EXPECT_EQ(wait(session->perform(TestMethod::lastNote)).value(), Number{7});
  // The expected 10 needs both one-way calls in this order: 9 is stored, then poke adds one.
  session->perform(TestMethod::rawNote, Object::int64(9));
  session->perform(TestMethod::poke);
  EXPECT_EQ(wait(session->perform(TestMethod::lastNote)).value(), Number{10});
  EXPECT_EQ(wait(session->perform(TestMethod::rawEcho, Object::string("x"))).value().stringValue(), "x");
  EXPECT_EQ(wait(session->perform(TestMethod::rawHello)).value().stringValue(), "hello");
  EXPECT_EQ(wait(session->perform(TestMethod::refuse)).error(), NumberFailure(negative{-1}));
  // A failure of the declared type that the handler throws reaches the caller as the call's error,
  // just like the one from refuse. Exceptions of other types get no reply at all.
  EXPECT_EQ(wait(session->perform(TestMethod::throwFailure, Number{3})).error(), NumberFailure(negative{3}));
  auto caller = wait(session->perform(TestMethod::whoami)).value();
  EXPECT_TRUE(caller.hasSession);
  EXPECT_TRUE(caller.hasServer);
  // Client and server share one process here, so this id cannot tell them apart; the test across
  // processes does that.
  EXPECT_EQ(caller.processID, ::getpid());
  EXPECT_EQ(caller.userID, ::getuid());
  // The current session and server are bound to the handler's task. The test's own thread must see
  // neither, even after calls that had both set.
  EXPECT_EQ(XPCSession::currentSession(), nullptr);
  EXPECT_EQ(XPCServer::currentServer(), nullptr);
}

// A session from a factory used in one statement: its last owner lets go
// before the call is awaited, and the call still goes out on its connection.
TEST(XPCSession, ACallHoldsItsSessionUntilItEnds) {
  LocalServer local;
  time::ManualClock clock;
  using Call = std::function<runtime::Async<Outcome<Number, NumberFailure>>(const XPCSession&)>;
  // One entry for each way to give a deadline, since each way has to keep the session alive by
  // itself.
  const std::vector<std::pair<std::string, Call>> forms = {
      {"no deadline", [](const XPCSession& s) { return s.perform(TestMethod::echo, Number{1}); }},
      {"clock deadline",
       [&](const XPCSession& s) {
         return s.perform(TestMethod::echo, Number{2}, clock.now() + std::chrono::seconds(10), std::nullopt, clock);
       }},
      {"dispatch deadline",
       [](const XPCSession& s) {
         return s.perform(TestMethod::echo, Number{3}, foundation::DispatchTime::now() + std::chrono::seconds(10));
       }},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    // The function receives only a reference, and the shared pointer behind it is gone after this
    // statement. Nothing in the test keeps the session alive while the call is awaited.
    auto call = form(*local.client());
    auto outcome = wait(testing::connectionError(std::move(call)));
    // No value means that the call did not end in a connection error, which is what a session
    // released too early would cause. The echoed number is not looked at.
    EXPECT_EQ(outcome, std::nullopt);
  }
  // The raw send skips the typed layer, so the test writes the "method" key and reads "output"
  // itself.
  auto raw = local.client()->sendWithReply(dict({{"method", Object::string(TestMethod::rawHello.identifier())}}));
  EXPECT_EQ(wait(std::move(raw)).get("output").stringValue(), "hello");
}

TEST(XPCSession, BelowVersion26EventsRunInOrdinaryTasksWithTheirSession) {
  // The override covers the whole process and is set before the server and client exist, so both
  // are built under version 25. They are destroyed in the inner block, before it is lifted.
  system::setSystemVersionForTesting(system::SystemVersion{25, 0, 0});
  {
    LocalServer local;
    auto caller = wait(local.client()->perform(TestMethod::whoami)).value();
    EXPECT_TRUE(caller.hasSession);
    EXPECT_TRUE(caller.hasServer);
    EXPECT_EQ(caller.processID, ::getpid());
  }
  system::setSystemVersionForTesting(std::nullopt);
}

TEST(XPCSession, DeadlinesOfAClockEndCallsThatGetNoReply) {
  LocalServer local;
  auto session = local.client();
  time::ManualClock clock;
  // An answered call within its deadline.
  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{1}, clock.now() + std::chrono::seconds(10), std::nullopt,
                                  clock))
                .value(),
            Number{1});
  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{2}, foundation::DispatchTime::now() + std::chrono::seconds(10)))
                .value(),
            Number{2});
  // Unanswered: the call ends when the clock passes its deadline.
  auto call = runtime::spawn(testing::failsWith<runtime::CancellationError>(
      session->perform(TestMethod::never, clock.now() + std::chrono::seconds(10), std::nullopt, clock)));
  // Gives a call that wrongly ends early some time to do so before the next check. The clock has
  // not moved, so a correct call is still pending however long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(call.isDone());
  clock.advance(std::chrono::seconds(10));
  call.blockUntilEnded();
  EXPECT_TRUE(call.result());
  // This deadline is in real time, so the call ends by itself after about 50 ms without any clock
  // being advanced.
  EXPECT_TRUE(wait(testing::failsWith<runtime::CancellationError>(
      session->perform(TestMethod::never, foundation::DispatchTime::now() + std::chrono::milliseconds(50)))));
  // A raw send's time-out handler supplies the reply.
  auto request = dict({{"method", Object::string(TestMethod::never.identifier())}});
  auto marker = Object::string("timed out");
  // The deadline is the clock's present time and so has already been reached: the handler's marker
  // comes back without an advance.
  EXPECT_EQ(wait(session->sendWithReply(request, clock.now(), std::nullopt, clock, [marker] { return marker; })), marker);
  // Three requests for never were sent: one with the manual clock, one with the dispatch deadline
  // and one raw. Their callers stopped waiting, but the handlers may start later, so the count is
  // polled.
  ASSERT_TRUE(eventually([] { return testing::neverAnsweredCount() == 3; }));
  // The handlers are still holding their requests, although the calls have ended. Answering them
  // here keeps them from outliving the test's server.
  testing::answerNeverAnswered();
}

// Sends a raw request and reports whether it got a reply once `line` was logged.
struct NoReplyCase {
  std::string name;
  Object request;
  // The complete log message, compared for equality and not as a fragment.
  std::string line;
};

TEST(XPCDispatcher, RequestsItCannotServeGetNoReplyAndALogLine) {
  LocalServer local;
  auto session = local.client();
  // The cases follow a request through the dispatcher: reading the method, finding its handler,
  // taking and decoding the input, running the handler. A raw method needs its input too, even
  // though it does not decode it.
  const std::vector<NoReplyCase> cases = {
      {"no method", dict({{"input", Object::int64(1)}}), "No method specified in message"},
      {"integer method", dict({{"method", Object::int64(4)}}),
       "Failed to decode operation: Type mismatch: Expected encoded type string"},
      {"unknown method", dict({{"method", Object::string("nobody")}}), "No handler registered for method: nobody"},
      {"missing input", dict({{"method", Object::string("test/echo")}}),
       "Failed to handle message for method test/echo: " +
           XPCMessageError(XPCMessageError::missingMessagePart).description()},
      {"raw input missing", dict({{"method", Object::string("test/raw-echo")}}),
       "Failed to handle message for method test/raw-echo: " +
           XPCMessageError(XPCMessageError::missingMessagePart).description()},
      {"undecodable input", dict({{"method", Object::string("test/echo")}, {"input", Object::string("x")}}),
       "Failed to handle message for method test/echo: Data corrupted: Failed to decode Number"},
      {"handler throws", dict({{"method", Object::string("test/crash")}}),
       "Failed to handle message for method test/crash: handler broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a line from the case before cannot satisfy the wait below.
    log::ScopedCapture capture;
    time::ManualClock clock;
    auto marker = Object::string("no reply");
    // The clock is still until the log line has been seen, so the marker can come only from the
    // time-out handler. A reply from the server would give another result.
    auto call = runtime::spawn(session->sendWithReply(c.request, clock.now() + std::chrono::seconds(10), std::nullopt,
                                                      clock, [marker] { return marker; }));
    ASSERT_TRUE(eventually([&] { return !capture->messages().empty(); }));
    // Exactly one line is allowed: a failure that was also reported further up would show here as
    // a second message.
    EXPECT_EQ(capture->messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(capture->records().front().category, "xpc");
    EXPECT_EQ(capture->records().front().level, log::Level::error);
    // Reaches the deadline exactly, which ends the call that the server left unanswered.
    clock.advance(std::chrono::seconds(10));
    call.blockUntilEnded();
    EXPECT_EQ(call.result(), marker);
  }
  // The server goes on serving after all of them.
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{2})).value(), Number{4});
}

TEST(XPCDispatcher, ReplyFramingOnTheWire) {
  LocalServer local;
  auto session = local.client();
  log::ScopedCapture capture;
  // A method without input ignores one that is sent anyway.
  Object reply = wait(session->sendWithReply(
      dict({{"method", Object::string("test/last-note")}, {"input", Object::int64(5)}})));
  EXPECT_TRUE(reply.get("output").is(xpc::Type::dictionary));
  EXPECT_FALSE(reply.get("error"));
  // Nothing out with a failure: success is an empty dictionary, failure "error" only.
  reply = wait(session->sendWithReply(dict({{"method", Object::string("test/check")}, {"input", dict({{"value", Object::int64(1)}})}})));
  // The method has no output to send, so success is a reply without keys. It is still a reply,
  // unlike the silence after a failed request.
  EXPECT_EQ(reply.count(), 0u);
  reply = wait(session->sendWithReply(dict({{"method", Object::string("test/refuse")}})));
  // A failure is framed as its case name with the payload under "_0", so negative{-1} becomes
  // {"error": {"negative": {"_0": -1}}}. The comparison covers the whole reply and so also rules
  // out an "output" key.
  EXPECT_TRUE(testing::same(reply, dict({{"error", dict({{"negative", dict({{"_0", Object::int64(-1)}})}})}})));
  // A one-way method whose handler completes: nothing sent, nothing logged.
  session->perform(TestMethod::poke);
  // The answer to this later call shows that poke has been dealt with before the log is checked.
  // Without it, an empty log could just mean that poke had not run yet.
  EXPECT_TRUE(wait(session->perform(TestMethod::lastNote)).has_value());
  EXPECT_TRUE(capture->messages().empty());
}

TEST(XPCDispatcher, HandleLeavesNonDictionariesAloneAndLaterRegistrationsWin) {
  auto dispatcher = XPCDispatcher::make();
  log::ScopedCapture capture;
  // False tells the caller that the message was not taken. That holds for connection errors and
  // for plain values alike, and neither is logged.
  EXPECT_FALSE(wait(dispatcher->handle(xpc::errorConnectionInvalid())));
  EXPECT_FALSE(wait(dispatcher->handle(Object::string("x"))));
  EXPECT_TRUE(capture->messages().empty());

  LocalServer local;
  // The constructor of LocalServer has already registered twice, so this replaces a handler on a
  // running server. An input of 2 then gives 6, where the first handler would give 4.
  local.dispatcher->registerMethod(TestMethod::twice, [](Number n) -> runtime::Async<Number> { co_return Number{n.value * 3}; });
  EXPECT_EQ(wait(local.client()->perform(TestMethod::twice, Number{2})).value(), Number{6});
}

// Unlike handle, which turns such a message down with false, dispatch requires a dictionary and
// ends the process without one.
TEST(XPCDispatcherDeathTest, DispatchOfANonDictionaryIsAProgrammingError) {
  auto dispatcher = XPCDispatcher::make();
  EXPECT_DEATH(wait(dispatcher->dispatch(Object::string("x"))),
               "QNXPC/XPCDispatcher:42: Fatal error: Expected message to be a dictionary");
}

struct ReplyCase {
  std::string name;
  Object reply;
  std::function<void(const Object&)> check;
};

// Callers wrap each use in a second pair of parentheses, because the comma between the template
// arguments would otherwise split the macro's arguments.
template <class O, class F>
Outcome<O, F> decoded(const Object& reply) {
  return detail::decodeReply<O, F>(reply);
}

// Returns a check to be run and does not run it, hence the extra () at each use. The bodies
// capture locals by reference, so the check must be called while those are alive. An exception of
// another type is not caught here and fails the test by itself.
template <class E>
std::function<void()> throwsCode(std::function<void()> body, int code) {
  return [body, code] {
    try {
      body();
      // Without this, a body that throws nothing would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const E& error) {
      EXPECT_EQ(error.code(), code);
    }
  };
}

TEST(XPCSession, RepliesAreUnpackedByTheDescriptorsShape) {
  // This reply holds both keys, so the declared types decide. With a failure type the error wins
  // and gives negative{2}; with Never the error is ignored and the output gives 1.
  auto both = dict({{"output", dict({{"value", Object::int64(1)}})}, {"error", dict({{"negative", dict({{"_0", Object::int64(2)}})}})}});
  EXPECT_EQ((decoded<Number, NumberFailure>(both).error()), NumberFailure(negative{2}));
  EXPECT_EQ((decoded<Number, Never>(both).value()), Number{1});
  EXPECT_TRUE((decoded<void, NumberFailure>(Object::dictionary()).has_value()));
  // An output that the descriptor does not declare is ignored, so an unexpected value does not
  // turn success into an error.
  EXPECT_TRUE((decoded<void, NumberFailure>(dict({{"output", Object::int64(1)}})).has_value()));
  auto raw = Object::string("raw");
  EXPECT_EQ((decoded<Object, Never>(dict({{"output", raw}})).value()), raw);

  using Code = XPCMessageError::Code;
  // With Never as the failure type, an "error" key does not count as an answer, so this reply
  // lacks its output. The next line lacks both parts, and the one after is no dictionary at all.
  throwsCode<XPCMessageError>([&] { decoded<Number, Never>(dict({{"error", Object::dictionary()}})); }, Code::missingMessagePart)();
  throwsCode<XPCMessageError>([&] { decoded<Number, NumberFailure>(Object::dictionary()); }, Code::missingMessagePart)();
  throwsCode<XPCMessageError>([&] { decoded<Number, NumberFailure>(Object::string("x")); }, Code::unexpectedType)();
  // The output is present but of the wrong form, so the decoder's own error comes through instead
  // of a message error.
  EXPECT_THROW((decoded<Number, Never>(dict({{"output", Object::string("x")}}))), coding::DecodingError);

  using C = XPCConnectionError::Code;
  // Each connection event that arrives in place of a reply has a code of its own, thrown whatever
  // the descriptor's shape.
  const std::vector<std::pair<Object, C>> errors = {{xpc::errorConnectionInterrupted(), C::interruptedConnection},
                                                    {xpc::errorConnectionInvalid(), C::invalidConnection},
                                                    {xpc::errorTerminationImminent(), C::imminentTermination},
                                                    {xpc::errorPeerCodeSigningRequirement(), C::unsatisfiedPeerCodeSigningRequirement}};
  for (const auto& [object, code] : errors) {
    throwsCode<XPCConnectionError>([&] { decoded<void, NumberFailure>(object); }, code)();
  }
  // Under version 14 the code-signing event is not recognised: the object that gave its own code
  // just above now gives unknown and a log line.
  system::setSystemVersionForTesting(system::SystemVersion{14, 0, 0});
  log::ScopedCapture capture;
  throwsCode<XPCConnectionError>([&] { decoded<void, NumberFailure>(xpc::errorPeerCodeSigningRequirement()); }, C::unknown)();
  system::setSystemVersionForTesting(std::nullopt);
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Unknown XPC error condition"});
  EXPECT_EQ(capture->records().front().level, log::Level::defaultLevel);
  // Fixes the numbers behind the names, so that reordering the enumeration fails here.
  EXPECT_EQ(XPCConnectionError(C::invalidConnection).code(), 1);
  EXPECT_EQ(XPCConnectionError(C::unknown).code(), 4);
}

TEST(XPCSession, RequestsAreFramedAndEncodingErrorsSendNothing) {
  // A null pointer means that the method has no input, and the key is left out. An empty
  // dictionary, as in the next request, is an input and is sent.
  auto request = detail::makeRequest("test/last-note", nullptr);
  EXPECT_EQ(request.keys(), std::vector<std::string>{"method"});
  auto input = Object::dictionary();
  request = detail::makeRequest("x", &input);
  EXPECT_TRUE(testing::same(request, dict({{"method", Object::string("x")}, {"input", Object::dictionary()}})));

  // A one-way call whose input cannot be encoded throws before anything is sent.
  struct Unencodable {
    // Asks for a container but never writes a value into it, so encoding ends with nothing to send
    // and fails.
    void encode(coding::Encoder& encoder) const { encoder.singleValueContainer(); }
    static Unencodable decode(coding::Decoder&) { return {}; }
  };
  static const XPCMethod::Descriptor<Unencodable, void, Never> oneWay("test/unencodable");
  LocalServer local;
  // The error is thrown by the call itself and not through something awaited, as a one-way call
  // has no later point at which to report it.
  EXPECT_THROW(local.client()->perform(oneWay, Unencodable{}), coding::EncodingError);
}

TEST(XPCSession, SessionsAroundOneConnectionAreEqual) {
  auto connection = xpc::Connection::createAnonymousListener();
  auto first = XPCSession::make(connection);
  auto second = XPCSession::make(connection);
  // Equality goes by the connection and not by the session object, and equal sessions must hash
  // alike to work in a set.
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ(first->hash(), second->hash());
  EXPECT_FALSE(*first == *XPCSession::make(xpc::Connection::createAnonymousListener()));
}

TEST(XPCServer, SessionsLeaveTheSetWhenTheirPeerDisconnects) {
  LocalServer local;
  auto session = local.client();
  // The answered call proves that the server has taken the peer in. Opening a session does not
  // prove that, so the count could be read too early without it.
  EXPECT_TRUE(wait(session->perform(TestMethod::whoami)).has_value());
  EXPECT_EQ(local.server->sessionCount(), 1u);
  auto second = local.client();
  EXPECT_TRUE(wait(second->perform(TestMethod::whoami)).has_value());
  EXPECT_EQ(local.server->sessionCount(), 2u);
  session.reset();  // the default handler holds it weakly: dropping it disconnects
  EXPECT_TRUE(eventually([&] { return local.server->sessionCount() == 1; }));
  // Cancelling must have the same effect as dropping the session, even though this one is still
  // held.
  second->cancel();
  EXPECT_TRUE(eventually([&] { return local.server->sessionCount() == 0; }));
}

TEST(XPCServer, AttachReturnsOnCancel) {
  LocalServer local;
  auto first = runtime::spawn(local.server->attach());
  auto second = runtime::spawn(local.server->attach());
  auto session = local.client();
  // A full round trip gives attach the chance to return too soon, so the check after it means more
  // than one made straight after the spawn.
  EXPECT_TRUE(wait(session->perform(TestMethod::whoami)).has_value());
  EXPECT_FALSE(first.isDone());
  local.server->cancel();
  first.blockUntilEnded();
  second.blockUntilEnded();
  // Read without polling: the count has to be zero by the time attach has returned.
  EXPECT_EQ(local.server->sessionCount(), 0u);
  wait(local.server->attach());  // at once
  local.server->cancel();        // a second cancel changes nothing
  EXPECT_TRUE(wait(testing::connectionError(session->perform(TestMethod::whoami))).has_value());
}

// Holds the code-signing check of a peer (on the listener's queue, just
// before the server would take the peer in) until the test releases it.
class HeldEvaluator : public xpc::PeerRequirementEvaluator {
public:
  // Accepts any requirement text, so the test depends on no real signature.
  bool isValid(std::string_view) override { return true; }
  bool isSatisfied(std::string_view, const system::PeerProcess&) override {
    // Only the first check is held and later ones pass. A second pass through set_value would
    // throw, since a promise can be fulfilled once.
    if (!first_.exchange(false)) return true;
    entered_.set_value();
    released_.wait();
    return true;
  }
  // To be called once per evaluator, because a promise hands out its future a single time.
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

private:
  std::atomic<bool> first_{true};
  std::promise<void> entered_;
  std::promise<void> release_;
  // Initialised from release_, which must therefore be declared before it. Members are initialised
  // in the order of their declaration.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(XPCServer, APeerStillBeingAcceptedWhenTheServerIsCancelledIsNotServed) {
  // The evaluator is shared by the whole process, so the present one is kept and put back at the
  // end.
  auto previous = xpc::peerRequirementEvaluator();
  auto evaluator = std::make_shared<HeldEvaluator>();
  xpc::setPeerRequirementEvaluator(evaluator);
  auto dispatcher = XPCDispatcher::make();
  testing::registerTestMethods(*dispatcher);
  // A requirement has to be given, as without one there would be no check in which to hold the
  // peer.
  auto service = XPCServer::Service::anonymous("identifier \"kx.quarn.test\"", dispatcher);
  auto server = XPCServer::make({service});
  server->activate();
  auto client = XPCClient::session(XPCClient::Anonymous{service.endpoint()}, std::nullopt);
  auto call = runtime::spawn(testing::connectionError(client->perform(TestMethod::twice, Number{1})));
  // Once this is ready, the peer is inside its check, so the cancel below falls between its
  // arrival and its admission. The 30 seconds only bound a failing run.
  ASSERT_EQ(evaluator->entered().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Cancel must come before release. In the other order the peer could be admitted and answered
  // first, and the test would no longer cover this case.
  server->cancel();
  evaluator->release();
  call.blockUntilEnded();
  EXPECT_NE(call.result(), std::nullopt);  // no answer: the connection ended
  EXPECT_EQ(server->sessionCount(), 0u);
  xpc::setPeerRequirementEvaluator(previous);
}

#ifndef NDEBUG
TEST(XPCServerDeathTest, RunOffTheMainThreadIsAProgrammingError) {
  // No services are needed, because the thread is checked before anything is served. The
  // backslashes in the expected text are there since it is matched as a regular expression.
  auto server = XPCServer::make({});
  EXPECT_DEATH(std::thread([&] { server->run(); }).join(),
               "QNXPC/XPCServer:124: Fatal error: XPCServer.run\\(\\) must be called on the main thread");
}
#endif

TEST(XPCListener, SessionsAndOptions) {
  // inactive is the only option there is, so the full set equals it.
  EXPECT_EQ(XPCClient::Options::all(), XPCClient::Options::inactive());
  EXPECT_TRUE(XPCClient::Options::none().isEmpty());
  EXPECT_TRUE((XPCClient::Options::none() | XPCClient::Options::inactive()).contains(XPCClient::Options::inactive()));

  // A session handler that keeps nothing: the peer's connection ends at once.
  auto ignoring = XPCListener::anonymous(XPCListener::Options::inactive(), std::nullopt);
  std::atomic<int> sessions{0};
  ignoring->setSessionHandler([&](std::shared_ptr<XPCSession>) { ++sessions; });
  ignoring->activate();
  auto client = XPCClient::session(XPCClient::Anonymous{ignoring->endpoint()}, std::nullopt);
  // A raw send hands back the connection error as its reply object instead of throwing it, so the
  // result is examined by type.
  Object reply = wait(client->sendWithReply(dict({{"method", Object::string("x")}})));
  EXPECT_TRUE(reply.is(xpc::Type::error)) << reply.description();
  EXPECT_EQ(sessions.load(), 1);

  // An inactive client session works once its owner has installed a handler and activated it.
  LocalServer local;
  // Starting inactive leaves time to install the handler before any event can be delivered.
  auto inactive = XPCClient::session(XPCClient::Anonymous{local.endpoint}, std::nullopt, XPCClient::Options::inactive());
  std::atomic<int> events{0};
  inactive->setEventHandler([&](const Object&) { ++events; });
  inactive->activate();
  EXPECT_EQ(wait(inactive->perform(TestMethod::twice, Number{1})).value(), Number{2});
  inactive->cancel();
  // A count of exactly one also shows that the reply to twice went to its call and not to the
  // event handler.
  EXPECT_TRUE(eventually([&] { return events.load() == 1; }));  // the final invalid event
}

}  // namespace
}  // namespace quarn::qnxpc
