#include "disk/webdav/request_headers.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quarn::disk::headers {

std::optional<std::string> range(std::int64_t start, std::int64_t end) {
  if (start <= 0 && end < 0) return std::nullopt;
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

std::optional<std::string> selectRange(int status, std::optional<std::string_view> contentRange, std::string body,
                                       std::int64_t start, std::int64_t end) {
  start = std::max<std::int64_t>(start, 0);
  if (status == 206) {
    if (!contentRange || contentRangeStart(*contentRange) != start) return std::nullopt;
    if (end >= 0 && static_cast<std::int64_t>(body.size()) > end - start + 1) body.resize(end - start + 1);
    return body;
  }
  if (status != 200) return std::nullopt;
  auto size = static_cast<std::int64_t>(body.size());
  if (start >= size) return std::string();
  auto stop = end < 0 ? size : std::min(size, end + 1);
  return body.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start));
}

}  // namespace quarn::disk::headers
