/*
 * Checks how failures become errors for the host and how long a caller's context stays bound. A
 * table of exceptions drives `hostError` directly, while small coroutines run through `startCall`
 * and leave their outcome in an `Answered` object. That object has to outlive its call, because
 * the finisher writes through a pointer to it.
 */
#include <gtest/gtest.h>

#include "fsmodule/adapters/call_frame.h"
#include "fsmodule/channel/channel.h"
#include "platform/fskit/errors.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"
#include "tests/support/raised_exceptions.h"

namespace quarn::fsmodule::adapters {
namespace {

// One thrown error and what must become of it. A row either passes unchanged or names a POSIX
// number. Logging is independent of that: the EIO object passes unchanged and is still logged.
struct Conversion {
  const char* name;
  std::exception_ptr thrown;
  bool passedUnchanged;           // the very error object reaches the host
  std::optional<int> posixError;  // else: the host's POSIX error of this number
  bool logged;
};

TEST(CallFrame, HostErrorsKeepTheHostsDomainTurnErrnoIntoPOSIXAndLogAnythingElseOnce) {
  const Conversion cases[] = {
      {"the host's own domain", std::make_exception_ptr(fskit::FSError(fskit::FSErrorCode::invalidDirectoryCookie)),
       true, std::nullopt, false},
      {"an errno value", std::make_exception_ptr(system::Errno(ENOENT)), false, ENOENT, false},
      {"a POSIX error object", std::make_exception_ptr(fskit::fs_errorForPOSIXError(EIO)), true, std::nullopt, true},
      {"a channel failure", std::make_exception_ptr(channel::ChannelError(channel::ChannelError::Kind::closed)), true,
       std::nullopt, true},
      {"a plain exception", std::make_exception_ptr(std::runtime_error("odd")), true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that the message count below belongs to this row alone.
    log::ScopedCapture capture;
    std::exception_ptr received = hostError(c.thrown, "lookupItem(named:in:context:)");
    if (c.passedUnchanged) {
      // Comparing exception pointers compares identity, so an equal copy of the error would fail
      // here.
      EXPECT_EQ(received, c.thrown) << c.name;
    }
    if (c.posixError) {
      try {
        std::rethrow_exception(received);
      } catch (const fskit::FSError& error) {
        EXPECT_TRUE(error.isPOSIX(*c.posixError)) << c.name;
      }
    }
    const auto messages = capture->messages();
    if (c.logged) {
      ASSERT_EQ(messages.size(), 1u) << c.name;
      EXPECT_TRUE(messages[0].starts_with("lookupItem(named:in:context:) threw a non-Errno error: ")) << messages[0];
      EXPECT_EQ(capture->records()[0].level, log::Level::error);
    } else {
      EXPECT_TRUE(messages.empty()) << c.name;
    }
  }
}

// Reads the context inside the task, and so reports what is bound while the operation runs.
runtime::Async<std::optional<fskit::FSContext>> boundContext() { co_return callContext().get(); }

// The unreachable co_return makes this a coroutine. Without it the function would throw while the
// argument is evaluated, before `startCall` is entered.
runtime::Async<int> failing() {
  throw system::Errno(EACCES);
  co_return 0;
}

// What a call's finisher received; the calls here never wait, so their
// task has answered by the time startCall returns.
template <class T>
struct Answered {
  std::optional<T> value;
  std::exception_ptr error;
  int calls = 0;
  auto finisher() {
    return [this](std::optional<T> v, std::exception_ptr e) {
      value = std::move(v);
      error = std::move(e);
      ++calls;
    };
  }
};

TEST(CallFrame, TheContextIsBoundForTheOperationOnlyAndOnlyWhenGiven) {
  Answered<std::optional<fskit::FSContext>> bound, unbound;
  startCall(fskit::FSContext{501, 20}, "f", boundContext(), bound.finisher());
  ASSERT_EQ(bound.calls, 1);
  // Two layers: the outer optional says the call delivered a value, the inner one whether a
  // context was bound.
  ASSERT_TRUE(bound.value && *bound.value);
  EXPECT_EQ((*bound.value)->effectiveUserID, 501u);
  EXPECT_EQ((*bound.value)->effectiveGroupID, 20u);
  startCall(std::nullopt, "f", boundContext(), unbound.finisher());
  ASSERT_EQ(unbound.calls, 1);
  ASSERT_TRUE(unbound.value);
  EXPECT_FALSE(*unbound.value);
  // Neither call may leave its context bound in the test's own code.
  EXPECT_FALSE(callContext().get());
}

TEST(CallFrame, AFailureReachesTheFinisherConvertedWhereItWasCaught) {
  Answered<int> answered;
  // The counter keeps running, so only the difference from this reading counts.
  const auto before = quarn::testing::raisedExceptions();
  startCall(fskit::FSContext{1, 1}, "f", failing(), answered.finisher());
  // The throw, the context binding's frame passing it on, and the call
  // frame's catch: converting the failure for the host throws it no more.
  EXPECT_LE(quarn::testing::raisedExceptions() - before, 3u);
  ASSERT_EQ(answered.calls, 1);
  EXPECT_FALSE(answered.value);
  try {
    std::rethrow_exception(answered.error);
  } catch (const fskit::FSError& error) {
    EXPECT_TRUE(error.isPOSIX(EACCES));
  }
}

}  // namespace
}  // namespace quarn::fsmodule::adapters
