#pragma once
// A server connection whose answers a test scripts: a small tree of server
// items (names spelled exactly as stored, as a byte-exact server does) that
// the operations act on, failures by operation and path with any code of
// the connection's domain (codes that no HTTP status of an operation would
// give included), and a log of every request in order.
//
// Requests are logged as "METHOD path" ("PROPFIND0", "PROPFIND1",
// "CHECKWRITABLE", "QUOTA", "EXISTS", "MKCOL", "MOVE from>to", "DELETE",
// "PUT", "PROPPATCH", "LOCK", "UNLOCK", "GETLOCK", "GET", "ACL", "PUBLISH",
// "UNPUBLISH", "PUBLICATION", "DEFAULTS", "OPTIONS"); a DELETE or PUT with a
// lock token adds " token".

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/volume/volume_connection.h"

namespace quarn::disk::testing {

class ScriptedConnection final : public VolumeConnection {
public:
  struct Item {
    bool directory = false;
    std::string data;
    Date created{};
    Date modified{};
    std::optional<std::string> folderType;
    std::optional<std::string> lockToken;
  };

  ScriptedConnection();

  // The tree; "/" exists from the start.
  void addFolder(const std::string& path, std::optional<std::string> folderType = std::nullopt);
  void addFile(const std::string& path, std::string data);
  std::optional<Item> item(const std::string& path) const;
  bool exists(const std::string& path) const { return item(path).has_value(); }

  // The next `times` requests of `method` on `path` ("" any path) fail
  // with `error`.
  void failNext(const std::string& method, const std::string& path, DavError error, int times = 1);
  void failNext(const std::string& method, const std::string& path, long code, int times = 1) {
    failNext(method, path, connectError(code), times);
  }

  std::vector<std::string> requests() const;
  std::size_t count(const std::string& request) const;
  void clearRequests();

  // Server facts and answers.
  std::optional<std::string> writableAnswer;  // "X-OV-CHECK-WRITABLE"
  std::string quota;                          // "used/total", "" none
  std::int64_t permission = 0;
  int loginFlag = 0;
  std::optional<std::string> publicHostValue;
  std::optional<std::string> userValue = std::string("alice");
  std::string mountUrlValue = "http://storage.invalid/dav";
  bool tamber = true;

  bool download(std::string_view path, std::int64_t start, std::int64_t end, const headers::RangeSink& sink,
                ErrorOut error) override;
  std::string mountUrl() const override { return mountUrlValue; }
  std::optional<std::string> publicHost() const override { return publicHostValue; }
  std::optional<std::string> user() const override { return userValue; }
  std::optional<std::string> primary() const override { return std::nullopt; }
  std::int64_t tamberPermission() const override { return permission; }
  int servletLoginFlag() const override { return loginFlag; }
  bool isTamber(std::string_view path, bool forceCheck, ErrorOut error) override;
  WebDavResource createWebDAVItem(std::string_view path) override;
  std::optional<FolderListing> getFileList(std::string_view path, ErrorOut error) override;
  std::optional<std::string> checkWritable(std::string_view path, ErrorOut error) override;
  std::string getQuotaString(std::string_view path, ErrorOut error) override;
  bool fileExsits(std::string_view path, ErrorOut error) override;
  bool fileMakeDirectory(std::string_view path, ErrorOut error) override;
  bool fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                    const std::vector<LockDiscovery>& locks, ErrorOut error) override;
  bool fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) override;
  bool fileUpload(const std::string& localPath, std::string_view path, const std::optional<std::string>& lockToken,
                  std::optional<Date> creationDate, ErrorOut error) override;
  bool putHeaders(std::string_view path, const HeaderFields& headers, ErrorOut error) override;
  bool fileLock(std::string_view path, int timeout, const std::optional<LockDiscovery>& previous,
                std::optional<LockDiscovery>& granted, ErrorOut error) override;
  bool fileLock(std::string_view path, ErrorOut error) override;
  std::optional<LockDiscovery> getLock(std::string_view path, ErrorOut error) override;
  bool fileUnlock(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) override;
  bool fileSetReadOnly(std::string_view path, bool setReadOnly, ErrorOut error) override;
  std::optional<std::string> fileSetWebPublic(std::string_view path, const WebPublicParameter& parameter,
                                              bool isChange, bool isDelivery, ErrorOut error) override;
  bool fileCancelWebPublic(std::string_view path, const std::optional<std::string>& address,
                           ErrorOut error) override;
  std::optional<WebPublicParameter> getWebPublicParameter(std::string_view path, ErrorOut error) override;
  std::optional<ServerCollectionContainer> getServerDefault(std::string_view path, bool isDelivery,
                                                            ErrorOut error) override;

  // What the last PUT carried as the creation date.
  std::optional<Date> lastUploadCreationDate() const;

private:
  WebDavResource resourceOf(const std::string& path, const Item& item) const;

  struct Failure {
    std::string method;
    std::string path;
    DavError error;
    int times;
  };
  // Logs the request; answers the scripted failure, if any.
  std::optional<DavError> enter(const std::string& method, const std::string& path, const std::string& extra = "");
  bool failed(const std::string& method, const std::string& path, ErrorOut error, const std::string& extra = "");

  mutable std::mutex mutex_;
  std::map<std::string, Item> tree_;
  std::vector<Failure> failures_;
  std::vector<std::string> requests_;
  std::optional<Date> lastCreation_;
  int nextToken_ = 1;
};

}  // namespace quarn::disk::testing
