#pragma once
// The disk client's record of one server item: made from a Depth-0 PROPFIND
// of the item's standard and private properties, or locally for an item just
// created or uploaded; it turns itself into the attribute dictionary of the
// user-file-system framework.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/common_utils.h"
#include "disk/webdav/url_extension.h"
#include "disk/webdav/xml_walk.h"
#include "platform/usfs/attributes.h"

namespace quarn::disk {

class TDWebDAVConnect;

struct WebDavResource {
  std::string serverRoot;  // absolute URL text
  int contentType = 0;     // 0 collection, 1 anything else
  bool isWebDelivery = false;
  std::optional<std::string> encryptsha;
  bool isSuspend = false;
  std::optional<std::string> expire;
  std::optional<std::string> modificationUser;
  std::optional<std::string> md5;
  std::optional<std::string> fileComment;
  std::optional<std::string> creationUser;
  std::int64_t lockType = 0;  // 0 none, 1 read-only, 2 locked
  std::optional<std::string> readonlyOwner;
  std::optional<LockDiscovery> lockDiscovery;
  std::optional<std::string> relativePath;
  std::optional<Date> fileCreationDate;
  std::optional<Date> fileLastModified;
  std::optional<Date> fileUploadDate;
  std::optional<Date> fileChangeDate;
  std::int64_t fileSize = 0;
  std::optional<std::string> webPublicAddress;
  std::optional<std::string> folderType;
  std::optional<std::string> publicHostFromServer;
  bool isApproval = false;
  bool isReport = false;
  bool permissionReadOnly = false;
  // Whether `permissionReadOnly` is the server's write check of this item.
  // A listing's answer carries the check of the listed folder only, so the
  // items it describes leave it unknown.
  bool writeCheckKnown = true;
  std::optional<usfs::AttributeDictionary> extendAttrs;
  std::optional<DavError> error;

  // The properties asked for one item, with their namespaces.
  static std::vector<std::string> itemPropertyNames();
  static std::vector<std::string> itemPropertyNamespaces();
  // The properties asked for each item of a listing: those the volume reads
  // of an item it lists (its kind, size, dates, content digest, lock and
  // folder type). The others (users, publication, comment) are read from
  // the one item when they are shown, so every item of a large folder does
  // not carry them, or the server's "not found" for each.
  static std::vector<std::string> listedPropertyNames();
  static std::vector<std::string> listedPropertyNamespaces();

  static WebDavResource createWebDAVItem(TDWebDAVConnect& connection, std::string_view serverRoot,
                                         std::string_view path);
  static WebDavResource parsePropertyXML(const VQXMLDomParser& parser);
  // One response of a multistatus answer, read as parsePropertyXML reads
  // the single response of a Depth-0 answer.
  static WebDavResource parseResponseXML(const VQXMLDomNode& response);
  static WebDavResource createNewFileIsDirectory(bool isDirectory);
  static void updateFromLocalFile(const std::string& localPath, WebDavResource* resource, bool isCalcMD5);
  static std::optional<WebDavResource> createFromLocalFile(const std::string& localPath);
  static std::map<std::string, WebDavResource> createFromHash(
      const std::vector<std::pair<std::string, const VQXMLDomNode*>>& responses, std::string_view serverRoot,
      std::optional<std::string> publicHostFromServer);

  // The framework's attributes; fills and answers `extendAttrs` when present.
  usfs::AttributeDictionary fileInfomation();
  std::string fileName() const;
  std::string fullPath() const;
  void setCreationDate(std::optional<Date> date) { fileCreationDate = date; }
  void setLastModified(std::optional<Date> date) { fileLastModified = date; }
  std::string getColumnValue() const;

  // Operations on the server item, through the connection.
  void fileWebPublicCancel(TDWebDAVConnect& connection);
  void fileLockOperate(TDWebDAVConnect& connection, bool lockFlg);
  void fileReadOnlyOperate(TDWebDAVConnect& connection, bool readOnlyFlg);
};

// One entry of a file's version list, read from a version-tree REPORT.
struct FileVersioningData {
  std::string versionName;
  std::int64_t fileSize = -1;
  std::string lastmodified;  // "yyyy/MM/dd HH:mm", local time
  std::string tamberPath;

  static std::vector<FileVersioningData> createListFromXML(std::string_view itemPath, const VQXMLDomParser& parser);
};

}  // namespace quarn::disk
