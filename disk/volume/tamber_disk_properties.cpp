// What the application's property, publication and lock windows ask of the
// volume: an item's server properties, publications, locks, the read-only
// flag and the permissions the server grants.

#include <fmt/format.h>

#include "disk/volume/tamber_disk.h"
#include "disk/webdav/common_utils.h"
#include "disk/webdav/url_extension.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {

namespace {

// The parts of a URL that this code needs. All are empty when the text has no "://".
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;  // decoded
};

// Splits by hand: scheme up to "://", authority up to the next slash, then the path without query
// or fragment. User information and port are dropped, so "user@host:8080" gives "host".
UrlParts partsOf(const std::string& url) {
  UrlParts parts;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return parts;
  parts.scheme = url.substr(0, schemeEnd);
  auto authorityStart = schemeEnd + 3;
  auto pathStart = url.find('/', authorityStart);
  auto authority = url.substr(authorityStart, pathStart == std::string::npos ? std::string::npos
                                                                              : pathStart - authorityStart);
  // The last "@" is the divider, so one inside the user information doesn't end up in the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut after the closing bracket and not
  // at the first colon.
  if (!authority.empty() && authority.front() == '[') {
    parts.host = authority.substr(0, authority.find(']') + 1);
  } else {
    parts.host = authority.substr(0, authority.find(':'));
  }
  if (pathStart != std::string::npos) {
    // Without a query or fragment the length is computed from `npos` and is larger than the rest
    // of the text, which `substr` cuts to the end of the string.
    auto path = url.substr(pathStart, url.find_first_of("?#", pathStart) - pathStart);
    // A path that can't be decoded is kept in its encoded form.
    parts.path = stringByDecodingURLFormat(path).value_or(path);
  }
  return parts;
}

}  // namespace

// Collects the properties from a fresh read of the item, its publication settings and the
// connection's permissions. The result is empty if the server isn't of the required kind, the item
// is being uploaded or the read fails.
std::optional<TDTamberPropertyParameter> TamberDisk::getTamberProperty(const std::string& path) {
  std::optional<DavError> error;
  if (!DAVConnection_->isTamber(path, true, &error)) {
    TDCommonUtils::outputLog(error);
    return std::nullopt;
  }
  auto key = unicode::nfd(path);
  if (auto node = metaDataCache_->get(key); node && node->uploadThread()) return std::nullopt;
  // Dropping the node forces the lookup below to ask the server, so the window doesn't show old
  // values. An uploading item is turned away first, because its node carries the state of the
  // upload.
  metaDataCache_->removeMetaData(key);
  if (!attributesOfItemAtPath(path, nullptr)) return std::nullopt;
  // The lookup has stored a new node, which holds more than the attributes it returned.
  auto node = metaDataCache_->get(key);
  if (!node || !node->webDavResource()) return std::nullopt;
  auto resource = *node->webDavResource();

  TDTamberPropertyParameter property;
  property.relativePath = path;
  property.isDirectory = resource.contentType == 0;
  property.isSPDirectory = !TDCommonUtils::isNilOrEmpty(resource.folderType);
  property.fileName = TDCommonUtils::lastPathComponent(path);
  property.filePath = partsOf(TDCommonUtils::urlAppendPath(DAVConnection_->mountUrl(), path)).path;
  property.createUser = resource.creationUser;
  property.lastModifiedUser = resource.modificationUser;
  // The target is unsigned: a negative size would turn into a huge number, so it is raised to 0.
  property.fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(resource.fileSize, 0));
  property.createDate = resource.fileCreationDate;
  property.lastModifiedDate = resource.fileLastModified;
  property.uploadDate = resource.fileUploadDate;
  if (resource.expire) property.expireDate = resource.expire;
  property.md5 = resource.md5;
  property.fileComment = resource.fileComment;
  property.webPubParam = getWebpublicParams(path);
  if (property.webPubParam) property.publicAddress = fullPublicAddress(property.webPubParam->publicAddress);
  property.allowPublic = allowWebPublic();
  property.allowDelivery = allowDelivery();
  property.lockState = static_cast<std::int32_t>(resource.lockType);
  auto user = DAVConnection_->user();
  // The two lock types keep their owner in different places. For type 2 it comes from the lock
  // itself, and an unknown owner is not taken to be the user.
  if (resource.lockType == 2) {
    if (resource.lockDiscovery) property.lockOwner = resource.lockDiscovery->owner;
    property.isLockOwnerMe = property.lockOwner && user && *property.lockOwner == *user;
  } else if (resource.lockType == 1) {
    property.lockOwner = resource.readonlyOwner;
    // For type 1 a missing owner counts as the user, unlike above; a named owner has to match the
    // connection's user.
    property.isLockOwnerMe = !property.lockOwner || (user && *property.lockOwner == *user);
  }
  property.allowReadOnly = (DAVConnection_->tamberPermission() & kPermissionReadOnly) != 0;
  property.report = resource.isReport;
  property.waitApproval = resource.isApproval;
  property.permissionReadOnly = resource.permissionReadOnly;
  return property;
}

// Returns the public address, or an empty string on failure. An address that comes together with
// an error is discarded too.
std::string TamberDisk::setWebpublic(const std::string& path, const WebPublicParameter& params) {
  std::optional<DavError> error;
  auto address = DAVConnection_->fileSetWebPublic(serverPath(path), params, false, params.isWebDelivery, &error);
  if (error || !address) {
    TDCommonUtils::outputLog(error);
    return {};
  }
  return *address;
}

bool TamberDisk::cancelWebpublic(const std::string& path, const std::optional<std::string>& webPublicAddress) {
  std::optional<DavError> error;
  bool done = DAVConnection_->fileCancelWebPublic(serverPath(path), webPublicAddress, &error);
  if (error) TDCommonUtils::outputLog(error);
  // Both have to hold: the call reports success and leaves no error behind.
  return done && !error;
}

std::optional<WebPublicParameter> TamberDisk::getWebpublicParams(const std::string& path) {
  std::optional<DavError> error;
  auto parameter = DAVConnection_->getWebPublicParameter(serverPath(path), &error);
  if (error) TDCommonUtils::outputLog(error);
  return parameter;
}

std::optional<ServerCollectionContainer> TamberDisk::getServerCollectionContainer(bool delivery,
                                                                                  const std::string& path) {
  std::optional<DavError> error;
  auto container = DAVConnection_->getServerDefault(serverPath(path), delivery, &error);
  if (error) TDCommonUtils::outputLog(error);
  return container;
}

// Builds the full address from the server's public host, or from the scheme and host of the mount
// URL if none is given. An item without a public address stays without one.
std::optional<std::string> TamberDisk::fullPublicAddress(const std::optional<std::string>& publicAddress) const {
  if (!publicAddress) return std::nullopt;
  auto host = DAVConnection_->publicHost();
  if (!host) {
    auto parts = partsOf(DAVConnection_->mountUrl());
    host = fmt::format("{}://{}", parts.scheme, parts.host);
  }
  return fmt::format("{}/public/{}", *host, *publicAddress);
}

bool TamberDisk::setLock(const std::string& path) {
  std::optional<DavError> error;
  bool locked = DAVConnection_->fileLock(serverPath(path), &error);
  if (error) TDCommonUtils::outputLog(error);
  return locked;
}

bool TamberDisk::setReadOnly(const std::string& path) {
  std::optional<DavError> error;
  bool done = DAVConnection_->fileSetReadOnly(serverPath(path), true, &error);
  if (error) TDCommonUtils::outputLog(error);
  // A failure of the server or the connection is a failure, whatever the
  // error slot holds.
  return done && !error;
}

bool TamberDisk::cancelReadOnly(const std::string& path) {
  std::optional<DavError> error;
  bool done = DAVConnection_->fileSetReadOnly(serverPath(path), false, &error);
  if (error) TDCommonUtils::outputLog(error);
  return done && !error;
}

// Releases the lock on the server and then the volume's own record of it. An item being uploaded
// is refused, since the upload may still depend on the lock.
bool TamberDisk::setUnlock(const std::string& path) {
  auto key = unicode::nfd(path);
  auto node = metaDataCache_->get(key);
  if (node && node->uploadThread()) return false;
  auto lock = lockCtr_->getDiscovery(path);
  // The lock is sought at the cheapest source first: the volume's own locks, then the cached
  // resource, and only then a request to the server.
  if (!lock && node) {
    if (auto resource = node->webDavResource()) lock = resource->lockDiscovery;
  }
  auto spelled = serverPath(path);
  if (!lock) {
    std::optional<DavError> error;
    lock = DAVConnection_->getLock(spelled, &error);
    if (error || !lock) {
      TDCommonUtils::outputLog(error);
      return false;
    }
  }
  std::optional<DavError> error;
  if (!DAVConnection_->fileUnlock(spelled, lock, &error)) {
    TDCommonUtils::outputLog(error);
    return false;
  }
  // The item may be held more than once, so the record is released until none is left. A failed
  // release ends the loop, which could otherwise run forever; the result is still true, as the
  // server has already given up the lock.
  while (lockCtr_->isLock(path)) {
    std::optional<DavError> giveBack;
    bool released = lockCtr_->unlock(path, &giveBack);
    if (giveBack) TDCommonUtils::outputLog(giveBack);
    if (!released || giveBack) break;
  }
  return true;
}

// Each of these tests one bit of the permissions that the server grants to the connection.
bool TamberDisk::allowWebPublic() const { return (DAVConnection_->tamberPermission() & kPermissionWebPublication) != 0; }
bool TamberDisk::allowDelivery() const { return (DAVConnection_->tamberPermission() & kPermissionDelivery) != 0; }
bool TamberDisk::allowWebPublicSendMail() const { return (DAVConnection_->tamberPermission() & kPermissionMailWeb) != 0; }
bool TamberDisk::allowDeliverySendMail() const {
  return (DAVConnection_->tamberPermission() & kPermissionMailDelivery) != 0;
}

// False means that mail authentication can't be used for publications, and then neither output is
// written, so callers must not read them. Either pointer may be null if that answer isn't wanted.
bool TamberDisk::allowWebPublicMailAuthInForce(bool* inForce, bool* anonymous) const {
  auto permission = DAVConnection_->tamberPermission();
  if (!(permission & kPermissionMailAuthUsableWeb)) return false;
  if (inForce) *inForce = (permission & kPermissionMailAuthWeb) != 0;
  if (anonymous) *anonymous = (permission & kPermissionMailAuthAnonymousWeb) != 0;
  return true;
}

// The same contract as for publications, read from the delivery bits: the outputs are set only
// when the result is true.
bool TamberDisk::allowDeliveryMailAuthInForce(bool* inForce, bool* anonymous) const {
  auto permission = DAVConnection_->tamberPermission();
  if (!(permission & kPermissionMailAuthUsableDelivery)) return false;
  if (inForce) *inForce = (permission & kPermissionMailAuthDelivery) != 0;
  if (anonymous) *anonymous = (permission & kPermissionMailAuthAnonymousDelivery) != 0;
  return true;
}

}  // namespace quarn::disk
