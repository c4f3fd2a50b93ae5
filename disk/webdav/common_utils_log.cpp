#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "disk/webdav/common_utils.h"

namespace quarn::disk {

// The console log is standard error, which the application redirects into its
// log file. The text is written as it stands, never used as a format.
void TDCommonUtils::outputLog(const std::optional<DiskError>& error) {
  if (!error) return;
  auto it = error->userInfo.find(kOutputLogKey);
  if (it == error->userInfo.end()) return;
  std::fprintf(stderr, "%s %s:%d %s\n", "+[TDCommonUtils outputLog:]", "common_utils_log.cpp", __LINE__,
               it->second.c_str());
}

// The calling thread's frames, innermost first, one quoted line each inside
// parentheses: failure texts carry them so that a report shows where the
// failing request was made.
std::string TDCommonUtils::callStackSymbols() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text = "(";
  for (int i = 0; i < count; ++i) {
    text += i == 0 ? "\n    \"" : ",\n    \"";
    text += symbols ? symbols[i] : "?";
    text += '"';
  }
  text += "\n)";
  std::free(symbols);
  return text;
}

}  // namespace quarn::disk
