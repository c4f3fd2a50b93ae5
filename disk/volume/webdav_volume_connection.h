/*
 * Declares the production implementation of VolumeConnection, which holds one shared
 * TDWebDAVConnect and overrides the server operations with calls to it. Code that works through
 * the base class can be run against scripted answers instead, while code that needs the underlying
 * connection gets it from connection().
 */
#pragma once
// The volume's server operations served by a TDWebDAVConnect.

#include <memory>

#include "disk/volume/volume_connection.h"

namespace quarn::disk {

// A forward declaration is enough, because only a pointer and a reference to the type appear here.
// Source files that call into the connection must include its own header, as the implementation
// does.
class TDWebDAVConnect;

// Because the class is final and adds no virtual methods, a new server operation starts in
// VolumeConnection and is then overridden here.
class WebDavVolumeConnection final : public VolumeConnection {
public:
  // Explicit, so a connection pointer does not turn into a volume connection by accident.
  explicit WebDavVolumeConnection(std::shared_ptr<TDWebDAVConnect> connection);

  // The reference is borrowed: it stays valid only while this object or another owner holds the
  // connection. A const object still gives out a modifiable connection.
  TDWebDAVConnect& connection() const { return *connection_; }

  bool download(std::string_view path, std::int64_t start, std::int64_t end, const headers::RangeSink& sink,
                ErrorOut error) override;
  std::string mountUrl() const override;
  std::optional<std::string> publicHost() const override;
  std::optional<std::string> user() const override;
  std::optional<std::string> primary() const override;
  std::int64_t tamberPermission() const override;
  int servletLoginFlag() const override;
  bool isTamber(std::string_view path, bool forceCheck, ErrorOut error) override;
  WebDavResource createWebDAVItem(std::string_view path) override;
  std::optional<FolderListing> getFileList(std::string_view path, ErrorOut error) override;
  // Has three outcomes: a value, none with an error, and none without one when the header is
  // missing.
  std::optional<std::string> checkWritable(std::string_view path, ErrorOut error) override;
  std::string getQuotaString(std::string_view path, ErrorOut error) override;
  bool fileExsits(std::string_view path, ErrorOut error) override;
  bool fileMakeDirectory(std::string_view path, ErrorOut error) override;
  bool fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                    const std::vector<LockDiscovery>& locks, ErrorOut error) override;
  bool fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) override;
  bool fileUpload(const std::string& localPath, std::string_view path, const std::optional<std::string>& lockToken,
                  std::optional<Date> creationDate, ErrorOut error) override;
  // Sends the headers alone, without any property changes.
  bool putHeaders(std::string_view path, const HeaderFields& headers, ErrorOut error) override;
  // Overloaded with the two-argument form below; a change to either signature in the base must be
  // repeated here, which `override` enforces.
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

private:
  // Shared, so the connection outlives other owners for as long as the volume still uses it.
  std::shared_ptr<TDWebDAVConnect> connection_;
};

}  // namespace quarn::disk
