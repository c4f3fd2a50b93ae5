/*
 * Mounts a WebDAV connection as a user-file-system volume and tells the application how that went.
 * mount() builds the delegate, joins it with the framework object in one Volume, subscribes to
 * that object's mount notifications and starts the mount last. Success and failure then arrive
 * through the notification center and go on to the owner, which is held weakly, so reports to an
 * owner that is gone are dropped. The Volume owns the framework object and the subscriptions, and
 * ends the subscriptions before it tears that object down.
 */
#include <cstdio>

#include "disk/app/volume_port.h"
#include "disk/volume/tamber_disk.h"
#include "disk/volume/webdav_volume_connection.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/notifications/notification_center.h"
#include "platform/usfs/notification_names.h"
#include "platform/usfs/user_file_system.h"

namespace quarn::disk {
namespace {

using notifications::NotificationCenter;

// One mounted connection: the delegate and the framework object serving it.
class UsfsVolume : public Volume {
public:
  UsfsVolume(std::shared_ptr<TamberDisk> disk, std::unique_ptr<usfs::KSUserFileSystem> fileSystem)
      : disk_(std::move(disk)), fileSystem_(std::move(fileSystem)) {}
  // The observers are removed first, so mount notices posted during the teardown no longer reach
  // the owner through them.
  ~UsfsVolume() override {
    auto& center = NotificationCenter::defaultCenter();
    for (auto token : tokens_) center.removeObserver(token);
    // The framework object goes first: it unmounts lazily and waits.
    fileSystem_.reset();
  }
  void unmount() override { fileSystem_->unmount(); }
  void detach() override { fileSystem_->detach(); }
  void showUnmountErrorDialog() override { disk_->showUnmountErrorDialog(); }
  std::string mountPath() const override { return disk_->mountPath(); }
  // A copy of the delegate's whole record travels in the std::any, so users of Volume need its
  // type only when they unpack it.
  std::optional<VolumeItemProperty> getTamberProperty(const std::string& serverPath) override {
    auto property = disk_->getTamberProperty(serverPath);
    if (!property) return std::nullopt;
    return VolumeItemProperty{property->isDirectory, property->localPath, *property};
  }
  // The framework object's address serves as the notification sender, which ties a subscription to
  // this one volume.
  const void* sender() const { return fileSystem_.get(); }
  void keep(NotificationCenter::Token token) { tokens_.push_back(token); }
  usfs::KSUserFileSystem& fileSystem() { return *fileSystem_; }

private:
  std::shared_ptr<TamberDisk> disk_;
  std::unique_ptr<usfs::KSUserFileSystem> fileSystem_;
  std::vector<NotificationCenter::Token> tokens_;
};

class UsfsVolumes : public VolumeFactory {
public:
  std::shared_ptr<Volume> mount(std::shared_ptr<TDWebDAVConnect> connect, std::weak_ptr<VolumeReports> owner,
                                const std::string& mountPath, const std::string& volumeName,
                                const std::vector<std::string>& options) override {
    std::shared_ptr<TamberDisk> disk;
    try {
      disk = TamberDisk::create(std::make_shared<WebDavVolumeConnection>(std::move(connect)),
                                std::weak_ptr<VolumeOwner>(owner), mountPath, volumeName);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tamberdisk: the volume %s cannot be made: %s\n", volumeName.c_str(), e.what());
      // The owner hears of the failure before mount() returns null, so it must cope with didumount
      // for a volume it never received.
      if (auto reports = owner.lock()) reports->didumount(volumeName);
      return nullptr;
    }
    auto volume = std::make_shared<UsfsVolume>(disk, std::make_unique<usfs::KSUserFileSystem>(disk, false));
    disk->observe(volume->sender());
    auto& center = NotificationCenter::defaultCenter();
    // The subscriptions come before mountAtPath because the mount runs on another thread and could
    // post its outcome before a later subscription. The handlers hold the name and the weak owner
    // but not the volume, so they do not keep it alive.
    volume->keep(center.addObserver(std::string(usfs::kKSUserFileSystemDidMount), volume->sender(),
                                    [owner, volumeName](const notifications::Notification&) {
                                      if (auto reports = owner.lock()) reports->didMount(volumeName);
                                    }));
    // A mount that failed never unmounts: it is gone as well.
    volume->keep(center.addObserver(std::string(usfs::kKSUserFileSystemMountFailed), volume->sender(),
                                    [owner, volumeName](const notifications::Notification& n) {
                                      auto reason = n.userInfo.find(usfs::kErrorKey);
                                      // The reason is optional: without the key, or with a value
                                      // that is no std::string, nothing is logged, but didumount
                                      // is still reported.
                                      if (reason != n.userInfo.end()) {
                                        if (auto* text = std::any_cast<std::string>(&reason->second))
                                          std::fprintf(stderr, "tamberdisk: mounting %s failed: %s\n",
                                                       volumeName.c_str(), text->c_str());
                                      }
                                      if (auto reports = owner.lock()) reports->didumount(volumeName);
                                    }));
    volume->fileSystem().mountAtPath(mountPath, options, true, true);
    return volume;
  }
};

}  // namespace

std::shared_ptr<VolumeFactory> defaultVolumeFactory() { return std::make_shared<UsfsVolumes>(); }

}  // namespace quarn::disk
