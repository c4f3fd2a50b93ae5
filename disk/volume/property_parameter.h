#pragma once
// The record of one item's storage-server properties that the volume fills
// for the property windows. A new record has every optional value absent,
// every flag false and every number 0.

#include <cstdint>
#include <optional>
#include <string>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/publication_models.h"

namespace quarn::disk {

struct TDTamberPropertyParameter {
  bool isDirectory = false;
  bool isSPDirectory = false;  // a folder with a server folder type
  std::string relativePath;    // the item's volume path; the key of every operation
  std::string fileName;
  std::string localPath;       // set by the caller
  std::string filePath;        // the item's path on the server
  std::optional<std::string> createUser;
  std::optional<std::string> lastModifiedUser;
  std::uint64_t fileSize = 0;
  std::optional<Date> createDate;
  std::optional<Date> lastModifiedDate;
  std::optional<Date> uploadDate;
  std::optional<std::string> expireDate;  // date and time separated by a blank
  std::optional<std::string> md5;
  std::optional<std::string> fileComment;
  std::optional<WebPublicParameter> webPubParam;
  std::optional<std::string> publicAddress;
  bool allowPublic = false;
  bool allowDelivery = false;
  std::optional<std::string> lockOwner;
  std::int32_t lockState = 0;  // 0 none, 1 read-only, 2 locked
  bool isLockOwnerMe = false;
  bool allowReadOnly = false;
  bool report = false;
  bool waitApproval = false;
  bool permissionReadOnly = false;
};

}  // namespace quarn::disk
