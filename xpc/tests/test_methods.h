#pragma once
// A catalogue with one method of every descriptor shape, served by the test
// server (in process or as a process of its own) and called by the tests.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "platform/runtime/main.h"
#include "xpc/xpc_dispatcher.h"
#include "xpc/xpc_method.h"

namespace quarn::qnxpc::testing {

// Runs a call to its end and gives its result: the tests' way to await one
// from a thread of their own.
template <class T>
T wait(runtime::Async<T> call) {
  return runtime::blockingWait(std::move(call));
}

struct Number {
  std::int32_t value = 0;
  QN_CODABLE(Number, value)
  friend bool operator==(const Number&, const Number&) = default;
};

QN_CODABLE_CODE_CASE(negative)
using NumberFailure = std::variant<negative>;

// Who served a request: the caller as the handler saw it through currentSession.
struct Caller {
  std::int32_t processID = 0;
  std::uint32_t userID = 0;
  bool hasSession = false;
  bool hasServer = false;
  QN_CODABLE(Caller, processID, userID, hasSession, hasServer)
};

namespace TestMethod {
// record -> record, failure: the value back, or negative(value) below zero.
inline const XPCMethod::Descriptor<Number, Number, NumberFailure> echo{"test/echo"};
// record -> record: the value doubled.
inline const XPCMethod::Descriptor<Number, Number, Never> twice{"test/twice"};
// record -> nothing, failure: succeeds for values from zero.
inline const XPCMethod::Descriptor<Number, void, NumberFailure> check{"test/check"};
// record -> nothing (one-way): remembers the value for lastNote.
inline const XPCMethod::Descriptor<Number, void, Never> note{"test/note"};
// raw -> raw: the object back.
inline const XPCMethod::Descriptor<xpc::Object, xpc::Object, Never> rawEcho{"test/raw-echo"};
// raw -> nothing (one-way): remembers an int64 for lastNote.
inline const XPCMethod::Descriptor<xpc::Object, void, Never> rawNote{"test/raw-note"};
// nothing -> record, failure: the caller; fails when served outside a session.
inline const XPCMethod::Descriptor<void, Caller, NumberFailure> whoami{"test/whoami"};
// nothing -> record: the last value noted.
inline const XPCMethod::Descriptor<void, Number, Never> lastNote{"test/last-note"};
// nothing -> raw: the string "hello".
inline const XPCMethod::Descriptor<void, xpc::Object, Never> rawHello{"test/raw-hello"};
// nothing -> nothing, failure: always fails with negative(-1).
inline const XPCMethod::Descriptor<void, void, NumberFailure> refuse{"test/refuse"};
// nothing -> nothing (one-way): adds one to the noted value.
inline const XPCMethod::Descriptor<void, void, Never> poke{"test/poke"};
// Does not answer until answerNeverAnswered().
inline const XPCMethod::Descriptor<void, Number, Never> never{"test/never"};
// Throws an error that is not its declared failure.
inline const XPCMethod::Descriptor<void, Number, NumberFailure> crash{"test/crash"};
// Throws its declared failure instead of returning it.
inline const XPCMethod::Descriptor<Number, Number, NumberFailure> throwFailure{"test/throw-failure"};
}  // namespace TestMethod

// Lets every waiting "never" handler of this process finish.
void answerNeverAnswered();
std::size_t neverAnsweredCount();

// Registers every test method on `dispatcher`.
void registerTestMethods(XPCDispatcher& dispatcher);

}  // namespace quarn::qnxpc::testing
