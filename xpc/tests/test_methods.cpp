/*
 * Serves the test method catalogue: one small handler per descriptor, and the call that puts them
 * all on a dispatcher. The handlers share two pieces of process-wide state: an atomic number,
 * written by the noting methods and read back by lastNote, and a mutex-guarded list of suspended
 * never handlers. A never call parks its continuation in that list, where neverAnsweredCount sees
 * it until answerNeverAnswered resumes it. Both functions reach only handlers running in the
 * process that calls them.
 */
#include "xpc/tests/test_methods.h"

#include <atomic>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "platform/runtime/continuation.h"
#include "xpc/xpc_server.h"
#include "xpc/xpc_session.h"

namespace quarn::qnxpc::testing {

namespace {
// Nothing here resets it between calls: note(5) followed by poke leaves 6, also for a later test
// in the same process.
std::atomic<std::int32_t> noted{0};

runtime::Async<Outcome<Number, NumberFailure>> echo(Number input) {
  if (input.value < 0) co_return tl::unexpected<NumberFailure>(negative{input.value});
  co_return input;
}
runtime::Async<Number> twice(Number input) { co_return Number{input.value * 2}; }
runtime::Async<Outcome<void, NumberFailure>> check(Number input) {
  if (input.value < 0) co_return tl::unexpected<NumberFailure>(negative{input.value});
  co_return Outcome<void, NumberFailure>();
}
runtime::Async<void> note(Number input) {
  noted = input.value;
  co_return;
}
runtime::Async<xpc::Object> rawEcho(xpc::Object input) { co_return input; }
runtime::Async<void> rawNote(xpc::Object input) {
  noted = static_cast<std::int32_t>(input.int64Value());
  co_return;
}
// The IDs are filled only from a current session. Without one they stay 0, so hasSession is what
// tells that apart from a real user ID 0.
runtime::Async<Outcome<Caller, NumberFailure>> whoami() {
  auto session = XPCSession::currentSession();
  Caller caller;
  caller.hasSession = session != nullptr;
  caller.hasServer = XPCServer::currentServer() != nullptr;
  if (session) {
    caller.processID = session->processID();
    caller.userID = session->userID();
  }
  co_return caller;
}
runtime::Async<Number> lastNote() { co_return Number{noted.load()}; }
runtime::Async<xpc::Object> rawHello() { co_return xpc::Object::string("hello"); }
runtime::Async<Outcome<void, NumberFailure>> refuse() { co_return tl::unexpected<NumberFailure>(negative{-1}); }
runtime::Async<void> poke() {
  ++noted;
  co_return;
}
std::mutex& unansweredMutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers must hold unansweredMutex. The vector is deliberately not destroyed at exit, so
// continuations still waiting then are not destroyed with it.
std::vector<runtime::Continuation<void>>& unanswered() {
  static auto* waiting = new std::vector<runtime::Continuation<void>>();
  return *waiting;
}

runtime::Async<Number> never() {
  co_await runtime::withContinuation<void>([](runtime::Continuation<void> waiter) {
    std::lock_guard lock(unansweredMutex());
    unanswered().push_back(std::move(waiter));
  });
  co_return Number{};
}
// The co_return after the throw makes this a coroutine. Without it the exception would leave the
// plain function call instead of the task.
runtime::Async<Outcome<Number, NumberFailure>> crash() {
  throw std::runtime_error("handler broke");
  co_return Number{};
}
runtime::Async<Outcome<Number, NumberFailure>> throwFailure(Number input) {
  throw NumberFailure(negative{input.value});
  co_return input;
}
}  // namespace

std::size_t neverAnsweredCount() {
  std::lock_guard lock(unansweredMutex());
  return unanswered().size();
}

// Clearing the list keeps a later call from resuming the same continuation twice.
void answerNeverAnswered() {
  std::lock_guard lock(unansweredMutex());
  for (auto& waiter : unanswered()) waiter.resume();
  unanswered().clear();
}

void registerTestMethods(XPCDispatcher& dispatcher) {
  dispatcher.registerMethod(TestMethod::echo, echo);
  dispatcher.registerMethod(TestMethod::twice, twice);
  dispatcher.registerMethod(TestMethod::check, check);
  dispatcher.registerMethod(TestMethod::note, note);
  dispatcher.registerMethod(TestMethod::rawEcho, rawEcho);
  dispatcher.registerMethod(TestMethod::rawNote, rawNote);
  dispatcher.registerMethod(TestMethod::whoami, whoami);
  dispatcher.registerMethod(TestMethod::lastNote, lastNote);
  dispatcher.registerMethod(TestMethod::rawHello, rawHello);
  dispatcher.registerMethod(TestMethod::refuse, refuse);
  dispatcher.registerMethod(TestMethod::poke, poke);
  dispatcher.registerMethod(TestMethod::never, never);
  dispatcher.registerMethod(TestMethod::crash, crash);
  dispatcher.registerMethod(TestMethod::throwFailure, throwFailure);
}

}  // namespace quarn::qnxpc::testing
