/*
 * Converts a mount report to its one line of text and back, and sends it from the module's
 * process. sendMountReport formats the line itself, so an out-of-range status or a control
 * character is repaired before it leaves, while parseMountReport repairs nothing and rejects such
 * a line whole.
 */
#include "platform/tools/mount/mount_report.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unistd.h>

#include "platform/system/environment.h"

namespace quarn::mounttool {
namespace {

constexpr std::string_view mountedWord = "mounted";
constexpr std::string_view failedWord = "failed ";

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative, and so as
// control characters, where char is signed.
bool printable(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }

}  // namespace

MountReport MountReport::failure(int status, std::string reason) {
  return {false, status >= 1 && status <= 255 ? status : 1, std::move(reason)};
}

std::string formatMountReport(const MountReport& report) {
  if (report.mounted) return std::string(mountedWord) + "\n";
  auto line = std::string(failedWord) + std::to_string(report.status >= 1 && report.status <= 255 ? report.status : 1) +
              " ";
  // One byte is kept for the line feed: "failed 7 " takes 9 bytes, which leaves 512 - 9 - 1 = 502
  // for the reason.
  auto room = maxMountReportLength - line.size() - 1;
  for (char c : report.reason) {
    if (room == 0) break;
    line += printable(c) ? c : ' ';
    --room;
  }
  return line + "\n";
}

std::optional<MountReport> parseMountReport(std::string_view line) {
  if (line == mountedWord) return MountReport::success();
  if (line.substr(0, failedWord.size()) != failedWord) return std::nullopt;
  line.remove_prefix(failedWord.size());
  auto space = line.find(' ');
  auto number = line.substr(0, space);
  int status = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), status);
  // from_chars stops at the first character it can't use, so the end check is what rejects "1x".
  if (number.empty() || error != std::errc() || end != number.data() + number.size() || status < 1 || status > 255)
    return std::nullopt;
  auto reason = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (!std::all_of(reason.begin(), reason.end(), printable)) return std::nullopt;
  return MountReport{false, status, std::string(reason)};
}

bool sendMountReport(const MountReport& report) {
  auto value = system::environmentValue(reportFdVariable);
  int fd = -1;
  if (!value || std::from_chars(value->data(), value->data() + value->size(), fd).ec != std::errc() || fd < 3)
    return false;
  auto line = formatMountReport(report);
  std::size_t written = 0;
  // write may take only part of the line; the loop resumes after the bytes already taken.
  while (written < line.size()) {
    auto n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written == line.size();
}

}  // namespace quarn::mounttool
