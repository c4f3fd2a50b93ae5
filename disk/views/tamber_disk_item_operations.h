#pragma once
// The item operations of a mounted volume, answered by its volume delegate
// through the storage server.

#include <memory>

#include "disk/views/item_operations.h"

namespace quarn::disk {

class TamberDisk;

class TamberDiskItemOperations : public ItemOperations {
public:
  explicit TamberDiskItemOperations(std::shared_ptr<TamberDisk> tdfs) : tdfs_(std::move(tdfs)) {}

  std::string mountPath() const override;
  std::optional<TDTamberPropertyParameter> getTamberProperty(const std::string& path) override;
  std::optional<ServerCollectionContainer> getServerCollectionContainer(bool delivery, const std::string& path) override;
  bool allowSendMail(bool delivery) override;
  MailAuthPermission mailAuth(bool delivery) override;
  std::string setWebpublic(const std::string& path, const WebPublicParameter& params) override;
  bool cancelWebpublic(const std::string& path, const std::optional<std::string>& publicAddress) override;
  bool setLock(const std::string& path) override;
  bool setUnlock(const std::string& path) override;
  bool setReadOnly(const std::string& path) override;
  bool cancelReadOnly(const std::string& path) override;

private:
  std::shared_ptr<TamberDisk> tdfs_;
};

}  // namespace quarn::disk
