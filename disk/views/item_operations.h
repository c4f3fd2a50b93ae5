#pragma once
// The volume delegate's operations that the property and publication windows
// call for the items of one mounted volume, each with the item's path inside
// the volume. The real volume answers through the storage server
// (TamberDiskItemOperations); tests script the answers, since the server's
// private properties and permissions have no stand-in peer.

#include <memory>
#include <optional>
#include <string>

#include "disk/volume/property_parameter.h"
#include "disk/webdav/publication_models.h"

namespace quarn::disk {

struct MailAuthPermission {
  bool allowed = false;
  bool inForce = false;
  bool anonymous = false;
};

class ItemOperations {
public:
  virtual ~ItemOperations() = default;
  // The local folder the volume is mounted on.
  virtual std::string mountPath() const = 0;
  virtual std::optional<TDTamberPropertyParameter> getTamberProperty(const std::string& path) = 0;

  // Publications.
  virtual std::optional<ServerCollectionContainer> getServerCollectionContainer(bool delivery,
                                                                                const std::string& path) = 0;
  virtual bool allowSendMail(bool delivery) = 0;
  virtual MailAuthPermission mailAuth(bool delivery) = 0;
  // The server's answer: empty on failure, "notAllow" when refused.
  virtual std::string setWebpublic(const std::string& path, const WebPublicParameter& params) = 0;
  virtual bool cancelWebpublic(const std::string& path, const std::optional<std::string>& publicAddress) = 0;

  // Locks and the read-only flag.
  virtual bool setLock(const std::string& path) = 0;
  virtual bool setUnlock(const std::string& path) = 0;
  virtual bool setReadOnly(const std::string& path) = 0;
  virtual bool cancelReadOnly(const std::string& path) = 0;
};

// Finds the mounted volume that holds a local path (the mount road's
// getTamberDiskFromPath:); nothing when no mounted volume does.
class MountedVolumes {
public:
  virtual ~MountedVolumes() = default;
  virtual std::shared_ptr<ItemOperations> volumeForPath(const std::string& localPath) = 0;
};

}  // namespace quarn::disk
