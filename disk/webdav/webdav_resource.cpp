/*
 * Builds the item model from WebDAV property answers or from local files, and turns it into file
 * attributes, names and status flags. The XML routes share one reader: it goes through the prop
 * elements in any order, and a closing step then settles what depends on several of them, such as
 * the type and the lock state. The request lists of names and namespaces are matched by position
 * and have to change together. Throughout, contentType 0 is a folder and 1 a file, while lockType
 * 2 means locked. The version list at the end is parsed separately and does not use that reader.
 */
#include "disk/webdav/webdav_resource.h"

#include <cmath>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "disk/webdav/multistatus_listing.h"
#include "disk/webdav/publication_models.h"
#include "disk/webdav/request_bodies.h"

namespace quarn::disk {
namespace {

// Missing text and text that does not start with a number both give 0.
std::int64_t integerValue(const std::optional<std::string>& text) {
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

// The user is not the element's own text but sits in a nested href, from which the name is
// extracted. Without an href or its text there is no user.
std::optional<std::string> userOf(const VQXMLDomNode& element) {
  const auto* href = element.findFirstName("href");
  if (!href || !href->elementValue()) return std::nullopt;
  return TDCommonUtils::perseUserName(*href->elementValue());
}

Date now() { return std::chrono::system_clock::now(); }

// Milliseconds since 1970 as the server writes them. What the clock's 64-bit
// nanoseconds cannot hold (about 292 years either way), NaN and infinities
// are no date rather than an overflow.
std::optional<Date> dateFromMilliseconds(const std::string& text) {
  const double seconds = std::strtod(text.c_str(), nullptr) / 1000.0;
  // 2^63 nanoseconds are about 9.223e9 seconds, so this limit lies just inside what the cast below
  // can represent. "1500" becomes 1.5 seconds and passes.
  constexpr double reach = 9.2e9;
  if (!std::isfinite(seconds) || std::fabs(seconds) >= reach) return std::nullopt;
  return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

// Reads prop elements into `resource`, keeping the private lock modes until
// the lock discovery they belong to is known.
struct PropertyReader {
  // A reference: the resource has to outlive the reader, and finish() must be called before it is
  // used or moved.
  WebDavResource& resource;
  bool collection = false;
  // Parked here because lockshare and lockaccess may come before lockdiscovery, when there is no
  // lock object yet to hold them.
  std::int64_t lockShare = 0;
  std::int64_t lockAccess = 0;

  // Elements without a branch are ignored. When a property comes twice, the later one replaces the
  // earlier, even with nothing; only lockshare, lockaccess and foldertype skip empty values.
  void read(const VQXMLDomNode& element) {
    const auto& name = element.elementName();
    const auto& value = element.elementValue();
    if (name == "resourcetype") {
      if (element.findFirstName("collection")) collection = true;
    } else if (name == "creationdate") {
      resource.fileCreationDate = value ? TDCommonUtils::parseDate(*value) : std::nullopt;
    } else if (name == "getlastmodified") {
      resource.fileLastModified = value ? TDCommonUtils::parseLastmodifiedDate(*value) : std::nullopt;
    } else if (name == "uploadtime") {
      resource.fileUploadDate = value ? dateFromMilliseconds(*value) : std::nullopt;
    } else if (name == "getcontentlength") {
      resource.fileSize = integerValue(value);
    } else if (name == "md5") {
      resource.md5 = value;
    } else if (name == "expire") {
      resource.expire = value;
    } else if (name == "publicaddress") {
      resource.webPublicAddress = value;
    } else if (name == "filecomment") {
      resource.fileComment = value;
    } else if (name == "creationuser") {
      resource.creationUser = userOf(element);
    } else if (name == "modificationuser") {
      resource.modificationUser = userOf(element);
    } else if (name == "readonlyowner") {
      resource.readonlyOwner = userOf(element);
    } else if (name == "readonly") {
      resource.lockType = integerValue(value);
    } else if (name == "lockdiscovery") {
      // Compact and indented answers alike: the active lock decides.
      resource.lockDiscovery = LockDiscovery::createFromXmlNode(element);
    } else if (name == "lockshare") {
      if (value && !value->empty()) lockShare = integerValue(value);
    } else if (name == "lockaccess") {
      if (value && !value->empty()) lockAccess = integerValue(value);
    } else if (name == "foldertype") {
      if (value && !value->empty()) resource.folderType = value;
    } else if (name == "publicapproval_status") {
      // An absent value compares unequal to "1" and so reads as false.
      resource.isApproval = value == "1";
    } else if (name == "report") {
      resource.isReport = value == "1";
    }
  }

  // The propstat's status is not looked at, so a property listed as not found is read too, usually
  // as an empty element.
  void readResponse(const VQXMLDomNode& response) {
    for (const auto* propstat : response.findName("propstat")) {
      for (const auto* prop : propstat->findName("prop")) {
        for (const auto& element : childrenOf(*prop)) read(*element);
      }
    }
  }

  void finish() {
    // Servers without an upload time still get a usable date this way. It has to wait until all
    // elements are read, since getlastmodified may come last.
    if (!resource.fileUploadDate) resource.fileUploadDate = resource.fileLastModified;
    resource.contentType = collection ? 0 : 1;
    if (resource.lockDiscovery) {
      // An active lock outranks the readonly property: an item with readonly 1 and a lock ends up
      // as 2.
      resource.lockType = 2;
      resource.lockDiscovery->lockFileShare = lockShare;
      resource.lockDiscovery->lockFileAccess = lockAccess;
    }
  }
};

}  // namespace

// Each name belongs to the entry at the same index in itemPropertyNamespaces(), 22 in both. A name
// inserted in only one list shifts all later pairs, and the server would be asked for properties
// that do not exist.
std::vector<std::string> WebDavResource::itemPropertyNames() {
  return {"resourcetype", "creationdate", "getlastmodified", "uploadtime", "getcontentlength", "creationuser",
          "modificationuser", "MD5", "expire", "readonly", "readonlyowner", "publicaddress", "checked-in",
          "tamberdisk-readonly", "tamberdisk-attributes", "lockdiscovery", "lockshare", "lockaccess", "foldertype",
          "filecomment", "publicapproval_status", "report"};
}

std::vector<std::string> WebDavResource::itemPropertyNamespaces() {
  const std::string dav(kDavNamespace);
  const std::string own = tamberNamespace();
  return {dav, dav, dav, own, dav, dav, dav, own, own, own, own,
          own, dav, own, own, dav, own, own, own, own, own, own};
}

// The shorter set for folder listings, paired by index with listedPropertyNamespaces(), nine
// entries each.
std::vector<std::string> WebDavResource::listedPropertyNames() {
  return {"resourcetype", "creationdate", "getlastmodified", "getcontentlength", "MD5",
          "lockdiscovery", "lockshare",   "lockaccess",      "foldertype"};
}

std::vector<std::string> WebDavResource::listedPropertyNamespaces() {
  const std::string dav(kDavNamespace);
  const std::string own = tamberNamespace();
  return {dav, dav, dav, dav, own, dav, own, own, own};
}

// All properties found under the root go into one resource, so this fits an answer about a single
// item; for several items their values would overwrite one another.
WebDavResource WebDavResource::parsePropertyXML(const VQXMLDomParser& parser) {
  WebDavResource resource;
  PropertyReader reader{resource};
  const auto* root = parser.rootElement();
  forEachProperty(root, [&](const VQXMLDomNode& element) { reader.read(element); });
  reader.finish();
  return resource;
}

// The server root and the relative path are not set here, so fullPath() stays empty until the
// caller fills them in.
WebDavResource WebDavResource::parseResponseXML(const VQXMLDomNode& response) {
  WebDavResource resource;
  PropertyReader reader{resource};
  reader.readResponse(response);
  reader.finish();
  return resource;
}

WebDavResource WebDavResource::createNewFileIsDirectory(bool isDirectory) {
  WebDavResource resource;
  resource.contentType = isDirectory ? 0 : 1;
  resource.fileSize = 0;
  // One call to now() serves both dates, so they are exactly equal.
  resource.fileCreationDate = resource.fileLastModified = now();
  return resource;
}

namespace {
std::optional<Date> modificationDateOf(const struct stat& info) {
  return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}
}  // namespace

// Refreshes an existing model in place. If the stat fails, the resource stays as it was and
// nothing is reported; for a folder, size and digest keep their old values.
void WebDavResource::updateFromLocalFile(const std::string& localPath, WebDavResource* resource, bool isCalcMD5) {
  struct stat info {};
  if (!resource || ::stat(localPath.c_str(), &info) != 0) return;
  bool directory = S_ISDIR(info.st_mode);
  resource->contentType = directory ? 0 : 1;
  resource->fileLastModified = modificationDateOf(info);
  if (!directory) {
    resource->fileSize = info.st_size;
    // The digest requires reading the file's content, which is why the caller decides.
    if (isCalcMD5) resource->md5 = TDCommonUtils::getMD5FromLocalFile(localPath);
  }
}

std::optional<WebDavResource> WebDavResource::createFromLocalFile(const std::string& localPath) {
  struct stat info {};
  if (::stat(localPath.c_str(), &info) != 0) return std::nullopt;
  WebDavResource resource;
  resource.contentType = S_ISDIR(info.st_mode) ? 0 : 1;
  // Linux keeps no creation date in stat; the status-change time stands in.
  resource.fileCreationDate = Date{} + std::chrono::seconds(info.st_ctim.tv_sec);
  resource.fileLastModified = modificationDateOf(info);
  resource.fileSize = info.st_size;
  resource.md5 = TDCommonUtils::getMD5FromLocalFile(localPath);
  return resource;
}

// Builds one resource per path. A null response still yields an entry, with default values and the
// file type, and a path that occurs twice keeps its last response.
std::map<std::string, WebDavResource> WebDavResource::createFromHash(
    const std::vector<std::pair<std::string, const VQXMLDomNode*>>& responses, std::string_view serverRoot,
    std::optional<std::string> publicHostFromServer) {
  std::map<std::string, WebDavResource> resources;
  for (const auto& [path, response] : responses) {
    WebDavResource resource;
    resource.serverRoot = std::string(serverRoot);
    resource.publicHostFromServer = publicHostFromServer;
    resource.relativePath = path;
    PropertyReader reader{resource};
    if (response) reader.readResponse(*response);
    reader.finish();
    // A readonly value of 2 claims a lock, but without lock details there is none to show, so the
    // item goes back to unlocked.
    if (resource.lockType == 2 && !resource.lockDiscovery) resource.lockType = 0;
    resources.insert_or_assign(path, std::move(resource));
  }
  return resources;
}

// Starts from extendAttrs and writes the computed values over it, so stored extras survive only
// under other keys. A missing date is replaced by the current time, which differs from call to
// call.
usfs::AttributeDictionary WebDavResource::fileInfomation() {
  usfs::AttributeDictionary attributes = extendAttrs.value_or(usfs::AttributeDictionary{});
  auto created = fileCreationDate.value_or(now());
  auto modified = fileLastModified.value_or(now());
  attributes.insert_or_assign(std::string(usfs::kFileCreationDate), created);
  attributes.insert_or_assign(std::string(usfs::kFileBackupDateKey), created);
  attributes.insert_or_assign(std::string(usfs::kFileModificationDate), modified);
  attributes.insert_or_assign(std::string(usfs::kFileAccessDateKey), modified);
  if (fileChangeDate) attributes.insert_or_assign(std::string(usfs::kFileChangeDateKey), *fileChangeDate);
  bool special = folderType && (*folderType == "root" || *folderType == "primary");
  if (contentType != 0) {
    attributes.insert_or_assign(std::string(usfs::kFileType), std::string(usfs::kFileTypeRegular));
    // The size is stored as text while the permissions below are a number; readers of the
    // dictionary must expect both kinds.
    attributes.insert_or_assign(std::string(usfs::kFileSize), fmt::format("{}", fileSize));
  } else {
    attributes.insert_or_assign(std::string(usfs::kFileType), std::string(usfs::kFileTypeDirectory));
  }
  // Root and primary folders drop the write bits (0555), everything else gets 0775.
  std::int64_t permissions = contentType == 0 && special ? 0555 : 0775;
  attributes.insert_or_assign(std::string(usfs::kFilePosixPermissions), permissions);
  // The merged set is written back only if there was one before, which is why this method is not
  // const.
  if (extendAttrs) extendAttrs = attributes;
  return attributes;
}

std::string WebDavResource::fullPath() const {
  if (!relativePath || relativePath->empty()) return {};
  return TDCommonUtils::urlAppendPath(serverRoot, *relativePath);
}

// Trailing slashes are stripped first, otherwise a folder would have an empty name: a path ending
// in "/my%20files/" gives "my files". A name that cannot be decoded is returned as it stands.
std::string WebDavResource::fileName() const {
  auto path = fullPath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  return decodePathSegment(name).value_or(name);  // "+" is a plus in a path, not a space
}

// L and R exclude each other, the remaining letters add up in fixed order: a locked item with a
// public address shows "LP".
std::string WebDavResource::getColumnValue() const {
  std::string flags;
  if (lockType == 2) {
    flags += "L";
  } else if (lockType == 1) {
    flags += "R";
  }
  if (webPublicAddress && !webPublicAddress->empty()) flags += "P";
  if (encryptsha && !encryptsha->empty()) flags += "E";
  if (isSuspend) flags += "S";
  return flags;
}

// Makes one entry per prop element that has children, in document order. A missing root gives an
// empty list, not an error.
std::vector<FileVersioningData> FileVersioningData::createListFromXML(std::string_view itemPath,
                                                                      const VQXMLDomParser& parser) {
  std::vector<FileVersioningData> versions;
  const auto* root = parser.rootElement();
  if (!root) return versions;
  for (const auto* response : root->findName("response")) {
    for (const auto* propstat : response->findName("propstat")) {
      for (const auto* prop : propstat->findName("prop")) {
        if (childrenOf(*prop).empty()) continue;
        FileVersioningData entry;
        for (const auto& element : childrenOf(*prop)) {
          auto value = element->elementValue().value_or(std::string());
          if (element->elementName() == "version-name") {
            entry.versionName = value;
            // For the item "/docs/a.txt" and version "3" this gives "/docs/a.txt/.$3$".
            entry.tamberPath = fmt::format("{}{}{}{}", itemPath, "/.$", value, "$");
          } else if (element->elementName() == "getcontentlength") {
            entry.fileSize = std::strtoll(value.c_str(), nullptr, 10);
          } else if (element->elementName() == "getlastmodified") {
            // A date that cannot be converted becomes an empty string and the version stays in the
            // list.
            entry.lastmodified = TDCommonUtils::convertLastmodifiedDate(value).value_or("");
          }
        }
        versions.push_back(std::move(entry));
      }
    }
  }
  return versions;
}

}  // namespace quarn::disk
