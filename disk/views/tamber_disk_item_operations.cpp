#include "disk/views/tamber_disk_item_operations.h"

#include "disk/volume/tamber_disk.h"

namespace quarn::disk {

std::string TamberDiskItemOperations::mountPath() const { return tdfs_->mountPath(); }

std::optional<TDTamberPropertyParameter> TamberDiskItemOperations::getTamberProperty(const std::string& path) {
  return tdfs_->getTamberProperty(path);
}

std::optional<ServerCollectionContainer> TamberDiskItemOperations::getServerCollectionContainer(
    bool delivery, const std::string& path) {
  return tdfs_->getServerCollectionContainer(delivery, path);
}

bool TamberDiskItemOperations::allowSendMail(bool delivery) {
  return delivery ? tdfs_->allowDeliverySendMail() : tdfs_->allowWebPublicSendMail();
}

MailAuthPermission TamberDiskItemOperations::mailAuth(bool delivery) {
  MailAuthPermission permission;
  permission.allowed = delivery ? tdfs_->allowDeliveryMailAuthInForce(&permission.inForce, &permission.anonymous)
                                : tdfs_->allowWebPublicMailAuthInForce(&permission.inForce, &permission.anonymous);
  return permission;
}

std::string TamberDiskItemOperations::setWebpublic(const std::string& path, const WebPublicParameter& params) {
  return tdfs_->setWebpublic(path, params);
}

bool TamberDiskItemOperations::cancelWebpublic(const std::string& path,
                                               const std::optional<std::string>& publicAddress) {
  return tdfs_->cancelWebpublic(path, publicAddress);
}

bool TamberDiskItemOperations::setLock(const std::string& path) { return tdfs_->setLock(path); }
bool TamberDiskItemOperations::setUnlock(const std::string& path) { return tdfs_->setUnlock(path); }
bool TamberDiskItemOperations::setReadOnly(const std::string& path) { return tdfs_->setReadOnly(path); }
bool TamberDiskItemOperations::cancelReadOnly(const std::string& path) { return tdfs_->cancelReadOnly(path); }

}  // namespace quarn::disk
