/*
 * Builds the view models of the front end's windows and wires them together. ports() hands them
 * out before an application exists; attach() must follow before a path can be resolved to a
 * volume. A publication reported for a local path then reaches both property windows, and the one
 * showing that path reloads.
 */
#include "disk/views/window_set.h"

namespace quarn::disk {

class WindowSet::Volumes : public MountedVolumes {
public:
  // Weak, so this lookup does not keep the application alive; before attach() and after the
  // application is gone, volumeForPath answers null.
  std::weak_ptr<AppDelegate> app;
  std::shared_ptr<ItemOperations> volumeForPath(const std::string& localPath) override {
    auto delegate = app.lock();
    return delegate ? itemOperations(delegate->getTamberDiskFromPath(localPath)) : nullptr;
  }
};

class WindowSet::Properties : public PropertyWindowPort {
public:
  Properties(std::shared_ptr<PropertyViewModel> file, std::shared_ptr<PropertyViewModel> folder)
      : file_(std::move(file)), folder_(std::move(folder)) {}
  void hide() override {
    file_->closeWindow();
    folder_->closeWindow();
  }
  void show(std::shared_ptr<Volume> volume, const VolumeItemProperty& property) override {
    // The pointer form of any_cast gives null for a record of another type instead of throwing,
    // and no window is touched.
    const auto* record = std::any_cast<TDTamberPropertyParameter>(&property.record);
    if (!record) return;
    auto& window = record->isDirectory ? *folder_ : *file_;
    TDTamberPropertyParameter tpp = *record;
    tpp.localPath = property.localPath;
    window.setTdfs(itemOperations(volume));
    window.setTpp(std::move(tpp));
    window.show();
  }

private:
  std::shared_ptr<PropertyViewModel> file_;
  std::shared_ptr<PropertyViewModel> folder_;
};

// Members are built in declaration order: publication_ needs volumes_, and the property windows
// need publication_.
WindowSet::WindowSet(std::function<void(const std::string&)> copyToClipboard)
    : volumes_(std::make_shared<Volumes>()),
      settings_(std::make_shared<SettingsViewModel>()),
      publication_(std::make_shared<PublicationViewModel>(volumes_)),
      fileProperties_(std::make_shared<PropertyViewModel>(PropertyViewModel::Kind::file, publication_, copyToClipboard)),
      folderProperties_(
          std::make_shared<PropertyViewModel>(PropertyViewModel::Kind::folder, publication_, copyToClipboard)),
      properties_(std::make_shared<Properties>(fileProperties_, folderProperties_)) {
  // Weak references, because the property windows were themselves given publication_, and its
  // callback must not extend their lives.
  std::weak_ptr<PropertyViewModel> file = fileProperties_;
  std::weak_ptr<PropertyViewModel> folder = folderProperties_;
  publication_->onPublished([file, folder](const std::string& localPath) {
    for (const auto& window : {file.lock(), folder.lock()})
      if (window) window->reloadIfShowing(localPath);
  });
}

WindowPorts WindowSet::ports() const { return {settings_, publication_, properties_}; }

void WindowSet::attach(const std::shared_ptr<AppDelegate>& app) {
  volumes_->app = app;
  settings_->attach(app);
}

std::shared_ptr<ItemOperations> WindowSet::itemOperations(const std::shared_ptr<Volume>& volume) {
  return std::dynamic_pointer_cast<ItemOperations>(volume);
}

}  // namespace quarn::disk
