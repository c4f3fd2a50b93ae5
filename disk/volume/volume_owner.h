#pragma once
// What a volume delegate tells the application that mounted it. The
// delegate holds the application weakly: an application that has gone is
// not told.

#include <string>

namespace quarn::disk {

class VolumeOwner {
public:
  virtual ~VolumeOwner() = default;
  // The volume should go (its mount failed, or the server refused the
  // credentials).
  virtual void umount(const std::string& connectionName) = 0;
  // The volume is gone.
  virtual void didumount(const std::string& connectionName) = 0;
};

}  // namespace quarn::disk
