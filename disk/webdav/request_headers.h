#pragma once
// Header values that the connection builds for its requests: byte ranges in
// the standard form, the conditional "If" lists that carry lock tokens, and
// the checks applied to a partial answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::disk::headers {

// "bytes=N-" or "bytes=N-M"; none for the whole file (start <= 0, end < 0).
std::optional<std::string> range(std::int64_t start, std::int64_t end);
// "bytes N-M/L" of a part of an upload.
std::string contentRange(std::int64_t start, std::int64_t end, std::int64_t length);
// "<resource>(<token>)": a tagged list naming one lock of one resource.
std::string taggedLock(std::string_view resource, std::string_view token);
// "(<t1>)(<t2>)...": untagged lists, back to back, in the given order.
std::string untaggedLocks(const std::vector<std::string>& tokens);

// The first byte position of a "Content-Range: bytes N-M/L" value.
std::optional<std::int64_t> contentRangeStart(std::string_view value);

// The bytes of a ranged read: a 206 answer counts only when it starts at the
// requested byte; a 200 answer holds the whole file and is cut to the range.
// None when the answer does not hold the requested bytes.
std::optional<std::string> selectRange(int status, std::optional<std::string_view> contentRange, std::string body,
                                       std::int64_t start, std::int64_t end);

}  // namespace quarn::disk::headers
