#pragma once
// The local file a download writes into. A download that could not write
// every byte (a full disk, a file system gone read-only, a failed flush at
// close) must not end as a success over a short or empty file, so the target
// remembers its first failure and says it in words.

#include <fstream>
#include <optional>
#include <string>

#include "disk/webdav/common_utils.h"

namespace quarn::disk {

class DownloadTarget {
public:
  // Truncates, or appends to continue an earlier download; false when the
  // file cannot be opened.
  bool open(const std::string& path, bool append);
  void write(const char* bytes, std::size_t length);
  // Flushes and closes when open.
  void close();
  bool isOpen() const { return file_.is_open(); }
  // The first failure since open, e.g. "writing /tmp/x failed: No space left on device".
  const std::optional<std::string>& failure() const { return failure_; }

private:
  void noteFailure(const char* action);

  std::string path_;
  std::ofstream file_;
  std::optional<std::string> failure_;
};

// Dates the downloaded file at `path` (modified and accessed) with the
// answer's Last-Modified field, to the second. Without a readable date, or
// should the file refuse it, the download keeps its own.
void takeLastModified(const std::string& path, const HeaderFields& answerFields);

}  // namespace quarn::disk
