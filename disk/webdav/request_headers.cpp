/*
 * Formats range and lock header values, and cuts the answer to a ranged read down to the bytes
 * that were asked for. Ends are inclusive, and a negative end means up to the end of the file. A
 * RangeSelector needs begin before feed, then the body's chunks in order, since position_ carries
 * the file position from one chunk to the next; selectRange takes the same path with the whole
 * body as one chunk.
 */
#include "disk/webdav/request_headers.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quarn::disk::headers {

std::optional<std::string> range(std::int64_t start, std::int64_t end) {
  if (start <= 0 && end < 0) return std::nullopt;
  // A negative start with a bounded end counts from byte 0: -5 and 9 give "bytes=0-9".
  // RangeSelector clamps in the same way, so request and check agree.
  start = std::max<std::int64_t>(start, 0);
  if (end < 0) return fmt::format("bytes={}-", start);
  return fmt::format("bytes={}-{}", start, end);
}

std::string contentRange(std::int64_t start, std::int64_t end, std::int64_t length) {
  return fmt::format("bytes {}-{}/{}", start, end, length);
}

std::string taggedLock(std::string_view resource, std::string_view token) {
  return fmt::format("<{}>(<{}>)", resource, token);
}

std::string untaggedLocks(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& token : tokens) out += fmt::format("(<{}>)", token);
  return out;
}

std::optional<std::int64_t> contentRangeStart(std::string_view value) {
  constexpr std::string_view unit = "bytes";
  auto at = value.find_first_not_of(" \t");
  if (at == std::string_view::npos || value.substr(at, unit.size()) != unit) return std::nullopt;
  value.remove_prefix(at + unit.size());
  at = value.find_first_not_of(" \t=");
  if (at == std::string_view::npos) return std::nullopt;
  value.remove_prefix(at);
  std::int64_t start = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (error != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-') {
    return std::nullopt;
  }
  return start;
}

RangeSelector::RangeSelector(std::int64_t start, std::int64_t end) : start_(std::max<std::int64_t>(start, 0)), end_(end) {}

bool RangeSelector::begin(int status, std::optional<std::string_view> contentRange) {
  if (status == 206) {
    // A missing or unreadable Content-Range refuses the answer, as an empty optional never equals
    // start_.
    accepted_ = contentRange && contentRangeStart(*contentRange) == start_;
    position_ = start_;
  } else {
    accepted_ = status == 200;
    position_ = 0;
  }
  return accepted_;
}

void RangeSelector::feed(const char* bytes, std::size_t length, const RangeSink& sink) {
  if (!accepted_ || length == 0) return;
  auto first = position_;
  auto last = first + static_cast<std::int64_t>(length);  // one past
  // Advances before the range test, so that chunks wholly outside the range still count towards
  // the position.
  position_ = last;
  auto from = std::max(first, start_);
  // For range 10 to 19 of a 200 answer in 16-byte chunks, the first chunk passes on 6 bytes from
  // position 10 and the second 4 bytes from position 16.
  auto to = end_ < 0 ? last : std::min(last, end_ + 1);
  if (from >= to) return;
  sink(from, bytes + (from - first), static_cast<std::size_t>(to - from));
}

std::optional<std::string> selectRange(int status, std::optional<std::string_view> contentRange, std::string body,
                                       std::int64_t start, std::int64_t end) {
  RangeSelector selector(start, end);
  if (!selector.begin(status, contentRange)) return std::nullopt;
  std::string selected;
  selector.feed(body.data(), body.size(),
                [&](std::int64_t, const char* bytes, std::size_t length) { selected.append(bytes, length); });
  // An accepted answer with too few bytes gives a shorter or empty string, not none.
  return selected;
}

}  // namespace quarn::disk::headers
