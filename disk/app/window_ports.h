#pragma once
// The windows that the application core drives but does not own: the
// connection settings window, the web-publication window and the two
// property windows live with the Qt skin's own view models, which implement
// these ports. A headless run leaves them out (every call does nothing).

#include <memory>

#include "disk/app/volume_port.h"

namespace quarn::disk {

class SettingsWindowPort {
public:
  virtual ~SettingsWindowPort() = default;
  // Closes the window (cancel: with no sender), dropping an unsaved new row.
  virtual void cancel() = 0;
  // Puts the window into its start state (launch step 9).
  virtual void windowReset() = 0;
  // Shows the window (the status menu's settings entry).
  virtual void wakeup() = 0;
};

class PublicationWindowPort {
public:
  virtual ~PublicationWindowPort() = default;
  virtual void resetWebPublicWindow() = 0;
  // Clears the window and hides it.
  virtual void clearWebpublic() = 0;
};

class PropertyWindowPort {
public:
  virtual ~PropertyWindowPort() = default;
  // Hides both property windows when they exist.
  virtual void hide() = 0;
  // Shows the file or folder property window (by `property.isFolder`) for
  // an item of `volume`.
  virtual void show(std::shared_ptr<Volume> volume, const VolumeItemProperty& property) = 0;
};

struct WindowPorts {
  std::shared_ptr<SettingsWindowPort> settings;
  std::shared_ptr<PublicationWindowPort> publication;
  std::shared_ptr<PropertyWindowPort> properties;
};

}  // namespace quarn::disk
