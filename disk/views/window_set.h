#pragma once
// The windows that the application core drives but the front end owns: the
// settings window, the publication window and the two property windows, as
// view models. A skin renders them; the application reaches them through
// ports(). The property windows act on the volume that holds the item, whose
// Volume also offers the item operations.

#include <memory>

#include "disk/app/app_delegate.h"
#include "disk/app/window_ports.h"
#include "disk/views/property_view_model.h"
#include "disk/views/publication_view_model.h"
#include "disk/views/settings_view_model.h"

namespace quarn::disk {

class WindowSet {
public:
  // `copyToClipboard` puts a public address where the user can paste it.
  explicit WindowSet(std::function<void(const std::string&)> copyToClipboard);

  // The ports to hand to the application, before it is created.
  WindowPorts ports() const;
  // The application whose connections and volumes the windows show.
  void attach(const std::shared_ptr<AppDelegate>& app);

  const std::shared_ptr<SettingsViewModel>& settings() const { return settings_; }
  const std::shared_ptr<PublicationViewModel>& publication() const { return publication_; }
  const std::shared_ptr<PropertyViewModel>& fileProperties() const { return fileProperties_; }
  const std::shared_ptr<PropertyViewModel>& folderProperties() const { return folderProperties_; }

  // The item operations of a volume, when its volume offers them.
  static std::shared_ptr<ItemOperations> itemOperations(const std::shared_ptr<Volume>& volume);

private:
  class Volumes;
  class Properties;

  std::shared_ptr<Volumes> volumes_;
  std::shared_ptr<SettingsViewModel> settings_;
  std::shared_ptr<PublicationViewModel> publication_;
  std::shared_ptr<PropertyViewModel> fileProperties_;
  std::shared_ptr<PropertyViewModel> folderProperties_;
  std::shared_ptr<Properties> properties_;
};

}  // namespace quarn::disk
