#include <gtest/gtest.h>

#include "fsmodule/adapters/call_frame.h"
#include "fsmodule/channel/channel.h"
#include "platform/fskit/errors.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule::adapters {
namespace {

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
    log::ScopedCapture capture;
    std::exception_ptr received = hostError(c.thrown, "lookupItem(named:in:context:)");
    if (c.passedUnchanged) {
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

runtime::Async<std::optional<fskit::FSContext>> boundContext() { co_return callContext().get(); }

runtime::Async<int> failing() {
  throw system::Errno(EACCES);
  co_return 0;
}

TEST(CallFrame, TheContextIsBoundForTheOperationOnlyAndOnlyWhenGiven) {
  auto seen = runtime::blockingWait(perform<std::optional<fskit::FSContext>>(fskit::FSContext{501, 20}, "f", boundContext()));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->effectiveUserID, 501u);
  EXPECT_EQ(seen->effectiveGroupID, 20u);
  EXPECT_FALSE(runtime::blockingWait(perform<std::optional<fskit::FSContext>>(std::nullopt, "f", boundContext())));
  EXPECT_FALSE(callContext().get());

  try {
    runtime::blockingWait(perform<int>(fskit::FSContext{1, 1}, "f", failing()));
    FAIL() << "no error";
  } catch (const fskit::FSError& error) {
    EXPECT_TRUE(error.isPOSIX(EACCES));
  }
}

}  // namespace
}  // namespace quarn::fsmodule::adapters
