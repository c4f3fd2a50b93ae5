#pragma once
// How a file-system module tells the mount tool (platform/tools/mount) that
// started it whether its volume is mounted: one line of text on the
// descriptor whose number the environment variable QUARN_MOUNT_REPORT_FD
// holds, then the module closes that descriptor and goes on serving (or
// exits, after a failure):
//
//   "mounted\n"                   the volume is mounted and served
//   "failed <status> <reason>\n"  it is not; <status> (1 to 255, decimal)
//                                 becomes the mount tool's exit status and
//                                 <reason> (printable text) its message
//
// The mount tool reads at most maxMountReportLength bytes; anything else
// (another line, no line before the descriptor closes, no line in time) is a
// failure of the module, and the tool ends it.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::mounttool {

inline constexpr const char* reportFdVariable = "QUARN_MOUNT_REPORT_FD";
inline constexpr std::size_t maxMountReportLength = 512;

struct MountReport {
  bool mounted = false;
  int status = 0;       // 1 to 255 when not mounted
  std::string reason;   // when not mounted

  static MountReport success() { return {true, 0, {}}; }
  static MountReport failure(int status, std::string reason);
  bool operator==(const MountReport&) const = default;
};

// The line of a report, with its line feed. A failure's status outside 1 to
// 255 becomes 1; its reason is cut to fit the line and loses line breaks
// and other control characters.
std::string formatMountReport(const MountReport& report);
// A well-formed line (without its line feed); nothing otherwise.
std::optional<MountReport> parseMountReport(std::string_view line);

// The module's side: writes the report to the descriptor the environment
// names and closes it. False when there is none or the write failed.
bool sendMountReport(const MountReport& report);

}  // namespace quarn::mounttool
