// A file-system module for the mount tool's tests: it notes how it was
// started and answers as the test asks.
//
//   <module> mount -t TYPE [-o OPTIONS] -- RESOURCE MOUNTPOINT
//
// The note, "uid=<uid> exe=<its executable> argv=<arguments joined by |>",
// goes to MOUNT_DOUBLE_RECORD, or to MOUNTPOINT/module-record when that is
// not set (sudo clears the environment). MOUNT_DOUBLE_ANSWER says what to
// answer (default "mounted"): "mounted", "fail:<status>:<reason>",
// "exit:<status>" (no report), "garbage" (a line that is no report), "flood"
// (too much text and no line end), "hang" (nothing, until killed).

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/tools/mount/mount_report.h"

int main(int argc, char** argv) {
  using quarn::mounttool::MountReport;
  std::string joined;
  for (int i = 1; i < argc; ++i) joined += (i > 1 ? "|" : "") + std::string(argv[i]);
  const char* recordSetting = std::getenv("MOUNT_DOUBLE_RECORD");
  std::string record = recordSetting ? recordSetting : (argc > 1 ? std::string(argv[argc - 1]) + "/module-record" : "");
  std::error_code error;
  std::ofstream(record) << "uid=" << ::getuid() << " exe=" << std::filesystem::read_symlink("/proc/self/exe", error).string()
                        << " argv=" << joined << "\n";

  const char* answerSetting = std::getenv("MOUNT_DOUBLE_ANSWER");
  std::string answer = answerSetting ? answerSetting : "mounted";
  auto fd = [] { return std::atoi(std::getenv(quarn::mounttool::reportFdVariable)); };
  if (answer == "mounted") return quarn::mounttool::sendMountReport(MountReport::success()) ? 0 : 9;
  if (answer.rfind("fail:", 0) == 0) {
    auto rest = answer.substr(5);
    auto colon = rest.find(':');
    quarn::mounttool::sendMountReport(MountReport::failure(std::atoi(rest.substr(0, colon).c_str()), rest.substr(colon + 1)));
    return 1;
  }
  if (answer.rfind("exit:", 0) == 0) return std::atoi(answer.c_str() + 5);
  if (answer == "garbage") {
    [[maybe_unused]] auto n = ::write(fd(), "mounted, more or less\n", 22);
  } else if (answer == "flood") {
    std::string text(100000, 'x');
    [[maybe_unused]] auto n = ::write(fd(), text.data(), text.size());
  }
  // "hang", and what comes after garbage: wait to be ended.
  while (true) ::pause();
}
