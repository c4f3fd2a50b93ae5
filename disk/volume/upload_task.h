#pragma once
// A background upload that a volume node can carry. The node caches keep
// such a node while it uploads, and tell the upload when its destination is
// moved, marked for a move, or deleted.

#include <string>

namespace quarn::disk {

class UploadTask {
public:
  virtual ~UploadTask() = default;
  virtual void uploadCancel() = 0;
  // Answers whether a destination was still set.
  virtual bool setDestPath(const std::string& path) = 0;
  virtual void setMoveLock(bool on) = 0;
};

}  // namespace quarn::disk
