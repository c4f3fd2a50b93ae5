/*
 * Checks the header values for ranges and locks, the choice of bytes from a ranged answer, and the
 * retry loop around requests. Everything runs on literal values: answers are given as status,
 * header and body, and failing attempts are played by lambdas that fill the error.
 */
#include <gtest/gtest.h>

#include "disk/webdav/request_headers.h"
#include "disk/webdav/retry.h"

namespace quarn::disk {
namespace {

// An end of -1 means "to the end of the file". With a start of 0 or less that is the whole file,
// so no header is produced. Both ends are inclusive.
TEST(RequestHeaders, RangeUsesTheStandardForm) {
  EXPECT_EQ(headers::range(0, -1), std::nullopt);
  EXPECT_EQ(headers::range(-3, -1), std::nullopt);
  EXPECT_EQ(headers::range(5, -1), "bytes=5-");
  EXPECT_EQ(headers::range(0, 99), "bytes=0-99");
  EXPECT_EQ(headers::contentRange(8, 9, 10), "bytes 8-9/10");
}

TEST(RequestHeaders, LockConditions) {
  EXPECT_EQ(headers::taggedLock("http://h/dav/a", "opaquelocktoken:1"), "<http://h/dav/a>(<opaquelocktoken:1>)");
  // Each token gets its own parentheses, because separate lists in an If header are alternatives
  // while tokens within one list must all match.
  EXPECT_EQ(headers::untaggedLocks({"t1", "t2"}), "(<t1>)(<t2>)");
  EXPECT_EQ(headers::untaggedLocks({}), "");
}

TEST(RequestHeaders, RangedAnswerHoldsExactlyTheAskedBytes) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string_view> contentRange;
    std::string body;
    std::int64_t start, end;
    std::optional<std::string> expected;
  };
  // Bytes 2 to 4 of "abcdefghij" are "cde". A 206 must prove with Content-Range that it starts at
  // the asked byte, otherwise it is refused; a 200 starts at byte 0, so the range is cut out of
  // it. A range past the end gives an empty body, not a refusal.
  const Case cases[] = {
      {"206 at the asked byte", 206, "bytes 2-4/10", "cde", 2, 4, "cde"},
      {"206 with extra white space", 206, " bytes 2-4/10", "cde", 2, 4, "cde"},
      {"206 elsewhere is refused", 206, "bytes 0-4/10", "abcde", 2, 4, std::nullopt},
      {"206 without Content-Range is refused", 206, std::nullopt, "cde", 2, 4, std::nullopt},
      {"206 longer than asked is cut", 206, "bytes 2-9/10", "cdefghij", 2, 4, "cde"},
      {"200 is the whole file, cut to the range", 200, std::nullopt, "abcdefghij", 2, 4, "cde"},
      {"200 open range", 200, std::nullopt, "abcdefghij", 7, -1, "hij"},
      {"200 range past the end", 200, std::nullopt, "abc", 5, 9, ""},
      {"200 whole file", 200, std::nullopt, "abc", 0, -1, "abc"},
      {"other statuses", 416, std::nullopt, "", 2, 4, std::nullopt},
      {"garbage Content-Range", 206, "bytes x-4/10", "cde", 2, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headers::selectRange(c.status, c.contentRange, c.body, c.start, c.end), c.expected) << c.name;
  }
}

TEST(Retry, RetriesOnlyTheSetAndAtMostFiveTimes) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::int64_t>> answers;  // error code per attempt, none: success
    int expectedCalls;
    std::optional<std::int64_t> expectedError;
    bool expectedResult;
  };
  // The time-out row holds six answers for five expected calls, so one attempt too many would show
  // as a wrong count instead of reading past the vector.
  const Case cases[] = {
      {"first success", {std::nullopt}, 1, std::nullopt, true},
      {"time-out then success", {kErrorTimeout, std::nullopt}, 2, std::nullopt, true},
      {"five time-outs", {1, 1, 1, 1, 1, 1}, 5, kErrorTimeout, false},
      {"not found ends at once", {kErrorNotFound}, 1, kErrorNotFound, false},
      {"parse errors outside the set", {kErrorXMLParse}, 1, kErrorXMLParse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::optional<DavError> error;
    bool result = withRetries(kRetryOnTransient, &error, [&](ErrorOut out) {
      auto answer = c.answers[static_cast<std::size_t>(calls++)];
      if (answer) *out = connectError(*answer);
      return true;  // a failing attempt's own result is not handed on
    });
    EXPECT_EQ(calls, c.expectedCalls);
    // After a final failure the caller gets false, although the lambda returned true. After a
    // later success the error of the earlier attempt is gone.
    EXPECT_EQ(result, c.expectedResult);
    ASSERT_EQ(error.has_value(), c.expectedError.has_value());
    if (error) {
      EXPECT_EQ(error->code, *c.expectedError);
    }
  }
  int calls = 0;
  std::optional<DavError> error;
  // With this set a parse error is retried, whereas it ended at once in the table above. Every
  // attempt fails, so only the limit stops the loop.
  withRetries(kRetryOnTransientOrParse, &error, [&](ErrorOut out) {
    ++calls;
    *out = connectError(kErrorXMLParse, kListingParseFailure);
    return 0;
  });
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(*infoOf(*error, "OUTPUT"), "Failure XML PARSE");
}

}  // namespace
}  // namespace quarn::disk
