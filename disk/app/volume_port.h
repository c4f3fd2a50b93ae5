#pragma once
// What the application needs of one volume: the user-file-system object and
// its delegate, created together for a checked connection and mounted on a
// thread of their own. The application keeps one Volume per mounted
// connection; the volume reports back through VolumeReports (from any thread;
// the owner hops to the main thread itself).

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/volume/volume_owner.h"

namespace quarn::disk {

class TDWebDAVConnect;

// The server properties of one item, as the property windows show them.
struct VolumeItemProperty {
  bool isFolder = false;
  std::string localPath;
  std::any record;  // the delegate's own property record
};

class Volume {
public:
  virtual ~Volume() = default;
  // Asks the system to unmount; returns at once. A volume in use stays.
  virtual void unmount() = 0;
  // Takes the volume out of the file tree even while files on it are open
  // (the last step of quitting); it goes for good when they are closed or
  // when this process ends. Returns at once.
  virtual void detach() { unmount(); }
  // The delegate's message that the volume did not go away.
  virtual void showUnmountErrorDialog() = 0;
  virtual std::string mountPath() const = 0;
  // The properties of the item at a server-relative path, or nothing.
  virtual std::optional<VolumeItemProperty> getTamberProperty(const std::string& serverPath) = 0;
};

// What the volume delegate reports (umount: its mount failed or the server
// refused the login; didumount: the volume is gone; names possibly
// decomposed), and what the binding adds: the volume answers requests now.
class VolumeReports : public VolumeOwner {
public:
  virtual void didMount(const std::string& connectionName) = 0;
};

class VolumeFactory {
public:
  virtual ~VolumeFactory() = default;
  // Creates the delegate for `connect` and the file-system object, and
  // starts mounting at `mountPath` with `options` on a thread of its own;
  // returns at once. `volumeName` is the decomposed connection name.
  virtual std::shared_ptr<Volume> mount(std::shared_ptr<TDWebDAVConnect> connect, std::weak_ptr<VolumeReports> owner,
                                        const std::string& mountPath, const std::string& volumeName,
                                        const std::vector<std::string>& options) = 0;
};

// The volume delegate of disk/volume mounted through platform/usfs.
std::shared_ptr<VolumeFactory> defaultVolumeFactory();

}  // namespace quarn::disk
