#include <cstdio>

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

}  // namespace quarn::disk
