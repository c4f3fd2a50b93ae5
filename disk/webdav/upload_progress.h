#pragma once
// What an upload shows while it runs: the application's progress panel,
// driven by the uploading thread. The connection opens one per upload that
// asks for progress, with the file's size as the 100 % mark; then either
// polls the running request's sent bytes every second (setCmd, setTimer) or,
// for an upload in parts, reports the bytes sent after each part
// (nextStatus); then stops and finishes it, also when the upload failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn::disk {

class UploadProgress {
public:
  // The bytes the running request has sent so far, or nothing; any thread
  // may call it, also after the upload ended.
  using SentBytes = std::function<std::optional<std::uint64_t>()>;
  virtual ~UploadProgress() = default;
  virtual void openWindowWithPath(const std::string& serverPath) = 0;
  virtual void setCmd(SentBytes sentBytes) = 0;
  virtual void setTimer() = 0;
  virtual void nextStatus(std::uint64_t bytes) = 0;
  virtual void stopTimar() = 0;
  virtual void finishProgress() = 0;
};

// Makes the progress of one upload of `size` bytes; may answer nothing.
using UploadProgressFactory = std::function<std::unique_ptr<UploadProgress>(std::uint64_t size)>;

}  // namespace quarn::disk
