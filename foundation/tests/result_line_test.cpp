/*
 * Fixes the exact text of a result line and the rules for reading it back. An outcome becomes a
 * JSON object with a success or failure member; decodeResultLine reverses that and throws a
 * DecodingError with a path and message for input that breaks the rules. encodeResult writes the
 * same text plus a line feed to a descriptor, and logs a failure before the exception reaches the
 * caller.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/result_line.h"
#include "foundation/tests/result_child_types.h"
#include "platform/log/logger.h"

namespace quarn::foundation {
namespace {

using test::commandFailed;
using test::fileSystemExtensionNotFound;
using test::Mounted;
using PreflightFailure = test::ChildFailure;

// Has no coding support, yet the templates still compile with it: the lack shows up as an error at
// run time.
struct NotCodable {};

TEST(ResultLine, OutcomesBecomeOneMemberObjects) {
  EXPECT_EQ((resultLineText<void, PreflightFailure>({})), R"({"success":null})");
  // A variant failure is wrapped in the name of its case, even when the case has no fields. A
  // plain struct, as in the last check, puts its fields directly under failure.
  EXPECT_EQ((resultLineText<void, PreflightFailure>(tl::unexpected(PreflightFailure(fileSystemExtensionNotFound{})))),
            R"({"failure":{"fileSystemExtensionNotFound":{}}})");
  // Slashes are written as \/, which JSON allows and decoding turns back into a plain slash.
  EXPECT_EQ((resultLineText<Mounted, Never>(Mounted{"/Volumes/a"})), R"({"success":{"path":"\/Volumes\/a"}})");
  EXPECT_EQ((resultLineText<std::int32_t, commandFailed>(tl::unexpected(commandFailed{3}))),
            R"({"failure":{"status":3}})");
}

TEST(ResultLine, DecodingAcceptsOneMemberAndRefusesTheRest) {
  using VoidOutcome = Outcome<void, PreflightFailure>;
  EXPECT_TRUE((decodeResultLine<void, PreflightFailure>("{\"success\":null}\n")));
  // Members other than success and failure are ignored; only those two are counted.
  EXPECT_TRUE((decodeResultLine<void, PreflightFailure>(R"({"success":null,"note":1})")));
  VoidOutcome failed = decodeResultLine<void, PreflightFailure>(R"({"failure":{"commandFailed":{"status":2}}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PreflightFailure(commandFailed{2}));
  EXPECT_EQ((decodeResultLine<Mounted, Never>(R"({"success":{"path":"\/x"}})").value()), Mounted{"/x"});

  struct Case {
    const char* name;
    std::function<void()> decode;
    std::string path;
    std::string debug;
  };
  // Having neither or both members is an error of the whole object, so the path is empty. Trouble
  // with one member's value or type names that member.
  const Case cases[] = {
      {"void not null", [] { decodeResultLine<void, PreflightFailure>(R"({"success":{}})"); }, "success",
       "Void must be encoded as null"},
      {"neither", [] { decodeResultLine<void, PreflightFailure>("{}"); }, "", "Expected exactly one of success or failure"},
      {"both", [] { decodeResultLine<void, PreflightFailure>(R"({"success":null,"failure":{}})"); }, "",
       "Expected exactly one of success or failure"},
      {"never", [] { decodeResultLine<void, Never>(R"({"failure":{}})"); }, "failure", "Failure is Never"},
      {"success not decodable", [] { decodeResultLine<NotCodable, Never>(R"({"success":1})"); }, "success",
       "Success must conform to Decodable"},
      {"failure not decodable", [] { decodeResultLine<void, NotCodable>(R"({"failure":1})"); }, "failure",
       "Failure must conform to Decodable"},
  };
  for (const auto& c : cases) {
    try {
      c.decode();
      ADD_FAILURE() << c.name;
    } catch (const coding::DecodingError& error) {
      // Every refusal has this one kind, so only path and message tell the rows apart.
      EXPECT_EQ(error.kind(), coding::DecodingError::Kind::dataCorrupted) << c.name;
      EXPECT_EQ(coding::pathDescription(error.codingPath()), c.path) << c.name;
      EXPECT_EQ(error.debugDescription(), c.debug) << c.name;
    }
  }
}

TEST(ResultLine, EncodeResultWritesTextThenLineFeedAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The line is 17 bytes, which fits in the pipe, so the write finishes although nobody is reading
  // yet, and one read into 64 bytes gets it whole.
  encodeResult<void, Never>({}, fds[1]);
  ::close(fds[1]);
  char buffer[64];
  auto n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, std::size_t(n)), "{\"success\":null}\n");

  log::ScopedCapture capture;
  // The two calls fail at different stages: the first can't encode its value, while the second
  // encodes well but writes to an invalid descriptor and so throws a system_error.
  EXPECT_THROW((encodeResult<NotCodable, Never>(NotCodable{}, 1)), coding::EncodingError);
  EXPECT_THROW((encodeResult<void, Never>({}, -1)), std::system_error);
  auto messages = capture->messages();
  // Each failure is both logged and thrown, once per call and in call order.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("Failed to encode result: ")) << messages[0];
  EXPECT_NE(messages[0].find("Success must conform to Encodable"), std::string::npos);
  EXPECT_TRUE(messages[1].starts_with("Failed to encode result: ")) << messages[1];
}

}  // namespace
}  // namespace quarn::foundation
