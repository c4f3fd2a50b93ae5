// What every request shares: the caller it claims, the name segment, the
// result builders and how failures of an exchange become errno values.

#include <gtest/gtest.h>

#include "fsmodule/channel/channel.h"
#include "fsmodule/volume/request_conventions.h"
#include "fsmodule/volume/tests/volume_test_support.h"
#include "platform/log/logger.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;

// Checks the helpers shared by the requests by calling them directly, with no server or volume
// behind them. Most tests walk a table of inputs and expected results, and errors are observed as
// thrown exceptions. The tests share no state; the system version and the bound caller are set for
// one table row at a time and must be gone afterwards.
TEST(RequestConventions, TheCallerIsTheBoundContextFromSystemVersion27On) {
  struct Case {
    const char* version;
    std::optional<fskit::FSContext> context;
    std::uint32_t user, group;
  };
  const fskit::FSContext caller{501, 20};
  // A bound context counts only from 27.0 on: with 26.0 the same caller 501/20 becomes 0/0. The
  // last row uses IDs above the signed 32-bit range, which have to pass through unchanged.
  const std::vector<Case> cases = {
      {"27.0", caller, 501, 20},
      {"27.0", std::nullopt, 0, 0},  // the older adapter binds nothing
      {"26.0", caller, 0, 0},
      {"15.4", caller, 0, 0},
      {"27.0", fskit::FSContext{4294967294u, 4294967293u}, 4294967294u, 4294967293u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SystemVersionScope version(c.version);
    // The context is bound only while the closure runs, so the caller has to be asked for inside
    // it and carried out as the result.
    auto seen = callContext().withValueSync(c.context, [] { return requestCaller(); });
    EXPECT_EQ(seen.user, c.user);
    EXPECT_EQ(seen.group, c.group);
  }
  EXPECT_EQ(requestCaller().user, 0u);  // nothing bound outside
}

// Lets the segment write itself into a buffer of exactly the size it announces, 4 bytes for "abc".
// The '?' filling makes a byte that the initializer left unwritten visible in the comparison.
std::string segmentBytes(const fskit::FSFileName& name) {
  auto segment = nameSegment(name);
  std::string bytes(static_cast<std::size_t>(segment.count()), '?');
  segment.managedValue().initializer(channel::MutableByteView(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
  return bytes;
}

TEST(RequestConventions, ANameTravelsAsItsBytesAndOneNul) {
  EXPECT_EQ(segmentBytes(fskit::FSFileName::withString("abc")), std::string("abc\0", 4));
  // A NUL inside the name does not end it: three bytes go in and four come out.
  EXPECT_EQ(segmentBytes(fskit::FSFileName::withData(std::string("a\0b", 3))), std::string("a\0b\0", 4));
  // These bytes are not valid UTF-8 and must still travel unaltered.
  EXPECT_EQ(segmentBytes(fskit::FSFileName::withData("\xff\xfe")), std::string("\xff\xfe\0", 3));

  // The capture has to exist before the call, since the message is logged while the name is being
  // refused.
  log::ScopedCapture capture;
  try {
    nameSegment(fskit::FSFileName::withString(""));
    ADD_FAILURE() << "an empty name was accepted";
  } catch (const system::Errno& error) {
    EXPECT_EQ(error.value(), EINVAL);
  }
  EXPECT_TRUE(capture->contains("Empty file name"));
}

TEST(RequestConventions, ABuilderWithoutResultGivesEIO) {
  // One closure covers three outcomes: no result below 0, an exception of its own at 0, and a
  // string above.
  ResultBuilder<int, std::string> builder(fskit::FSItemAttribute::mode, [](int value) -> std::optional<std::string> {
    if (value < 0) return std::nullopt;
    if (value == 0) throw system::Errno(EPERM);
    return std::to_string(value);
  });
  EXPECT_EQ(builder.wantedAttributes(), fskit::FSItemAttribute::mode);
  EXPECT_EQ(builder.build(7), "7");
  // The inner handler checks the value and throws again, so that the outer macro can also confirm
  // that an exception came at all.
  EXPECT_THROW(
      {
        try {
          builder.build(-1);
        } catch (const system::Errno& error) {
          EXPECT_EQ(error.value(), EIO);
          throw;
        }
      },
      system::Errno);
  EXPECT_THROW(builder.build(0), system::Errno);
  // With void as its input the builder calls a closure without arguments, and a missing result is
  // an error there too.
  ResultBuilder<void, int> empty(fskit::FSItemAttribute(), []() -> std::optional<int> { return std::nullopt; });
  EXPECT_THROW(empty.build(), system::Errno);
}

TEST(RequestConventions, FailuresBecomeErrnoValuesByFamily) {
  // The failures are made as exception pointers without being thrown, the form in which
  // rethrowFailure takes them.
  const auto errnoFailure = [](int value) { return std::make_exception_ptr(system::Errno(value)); };
  const auto closed = std::make_exception_ptr(channel::ChannelError(channel::ChannelError::Kind::closed));
  const auto tooShort = std::make_exception_ptr(channel::ConsumableError());
  struct Case {
    FailureFamily family;
    std::exception_ptr failure;
    int expected;  // -1: the failure itself, unchanged
  };
  // ENOSYS shows the families apart: it stays as it is when passed on, turns into ENOTSUP for
  // three families and into EIO for initialization. A closed channel likewise gives itself, ENXIO
  // or EIO. Specific errors such as EACCES and ENODATA keep their value in the rows that use them.
  const std::vector<Case> cases = {
      {FailureFamily::passedOn, errnoFailure(ENOSYS), ENOSYS},
      {FailureFamily::passedOn, errnoFailure(EACCES), EACCES},
      {FailureFamily::passedOn, closed, -1},
      {FailureFamily::extendedAttributes, errnoFailure(ENOSYS), ENOTSUP},
      {FailureFamily::extendedAttributes, errnoFailure(ENODATA), ENODATA},
      {FailureFamily::extendedAttributes, closed, ENXIO},
      {FailureFamily::extendedAttributes, tooShort, ENXIO},
      {FailureFamily::synchronize, errnoFailure(ENOSYS), ENOTSUP},
      {FailureFamily::synchronize, closed, ENXIO},
      {FailureFamily::accessCheck, errnoFailure(ENOSYS), ENOTSUP},
      {FailureFamily::accessCheck, errnoFailure(EACCES), EACCES},
      {FailureFamily::accessCheck, closed, EIO},
      {FailureFamily::volumeInitialization, errnoFailure(ENOSYS), EIO},
      {FailureFamily::volumeInitialization, closed, EIO},
      {FailureFamily::volumeInitialization, tooShort, EIO},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    try {
      rethrowFailure(c.failure, c.family);
    } catch (const system::Errno& error) {
      // No errno is -1, so a row that expects the untouched failure fails here if it was
      // translated after all.
      EXPECT_EQ(error.value(), c.expected);
    } catch (const channel::ChannelError&) {
      EXPECT_EQ(c.expected, -1);
    }
  }
}

}  // namespace
}  // namespace quarn::fsmodule
