#pragma once
// What the volume's controllers ask of the volume delegate that owns them.
// They hold it weakly: a delegate that has gone is simply not asked.

#include <string>

namespace quarn::disk {

class VolumeDelegate {
public:
  virtual ~VolumeDelegate() = default;
  // The server refused the credentials: the volume goes away.
  virtual void unmountOnAuthError() = 0;
  // The saved connection's name, for messages.
  virtual std::string connectionName() const = 0;
};

}  // namespace quarn::disk
