#pragma once
// Header values that the connection builds for its requests: byte ranges in
// the standard form, the conditional "If" lists that carry lock tokens, and
// the checks applied to a partial answer.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Receives the bytes of a ranged read in order, each run with the position
// in the file of its first byte.
using RangeSink = std::function<void(std::int64_t position, const char* bytes, std::size_t length)>;

// Picks the requested bytes out of a ranged answer while its body arrives,
// so that no body has to be held whole: a 206 answer counts only when its
// Content-Range starts at the requested byte; a 200 answer holds the whole
// file from byte 0 and is cut to the range.
class RangeSelector {
public:
  RangeSelector(std::int64_t start, std::int64_t end);
  // Decides once, by the answer's status and Content-Range, whether it holds
  // the requested bytes.
  bool begin(int status, std::optional<std::string_view> contentRange);
  bool accepted() const { return accepted_; }
  // The body went on past the requested range (a whole-file answer to a
  // bounded request): the rest is not wanted.
  bool pastEnd() const { return accepted_ && end_ >= 0 && position_ > end_ + 1; }
  // The next bytes of the body; the part inside the range goes to `sink`.
  void feed(const char* bytes, std::size_t length, const RangeSink& sink);

private:
  std::int64_t start_;
  std::int64_t end_;  // negative: to the end
  std::int64_t position_ = 0;  // of the next body byte in the file
  bool accepted_ = false;
};

// The bytes of a ranged read, as RangeSelector picks them; none when the
// answer does not hold the requested bytes.
std::optional<std::string> selectRange(int status, std::optional<std::string_view> contentRange, std::string body,
                                       std::int64_t start, std::int64_t end);

}  // namespace quarn::disk::headers
