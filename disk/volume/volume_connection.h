#pragma once
// What the volume delegate and its lock controller ask of the server: the
// WebDAV operations of one connection, synchronous for the calling thread,
// with failures in the connection's error domain. The volume is served from
// a TDWebDAVConnect (webdav_volume_connection.h); tests script the answers.
//
// Paths are volume paths as the server spells them ("/" the mounted folder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/volume/ranged_downloader.h"
#include "disk/webdav/dav_error.h"
#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/multistatus_listing.h"
#include "disk/webdav/publication_models.h"
#include "disk/webdav/webdav_resource.h"

namespace quarn::disk {

class VolumeConnection : public RangedDownloader {
public:
  // What the server check learnt.
  virtual std::string mountUrl() const = 0;
  virtual std::optional<std::string> publicHost() const = 0;
  virtual std::optional<std::string> user() const = 0;
  virtual std::optional<std::string> primary() const = 0;
  virtual std::int64_t tamberPermission() const = 0;
  // 2 when the connection logs in through the web.
  virtual int servletLoginFlag() const = 0;
  virtual bool isTamber(std::string_view path, bool forceCheck, ErrorOut error) = 0;

  // One Depth-0 PROPFIND; a failure is the resource's `error`.
  virtual WebDavResource createWebDAVItem(std::string_view path) = 0;
  // Depth-1 PROPFIND: the children, NFD name -> name as the server sent it,
  // with their properties.
  virtual std::optional<FolderListing> getFileList(std::string_view path, ErrorOut error) = 0;
  // The server's write check of a path: the "X-OV-CHECK-WRITABLE" response
  // header, none when the answer had none; a failure is an error.
  virtual std::optional<std::string> checkWritable(std::string_view path, ErrorOut error) = 0;
  virtual std::string getQuotaString(std::string_view path, ErrorOut error) = 0;
  virtual bool fileExsits(std::string_view path, ErrorOut error) = 0;

  virtual bool fileMakeDirectory(std::string_view path, ErrorOut error) = 0;
  virtual bool fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                            const std::vector<LockDiscovery>& locks, ErrorOut error) = 0;
  // With a lock, its token goes with the request.
  virtual bool fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) = 0;
  // One PUT of the local file (or the parts the connection divides it
  // into), with the lock token and the creation date to keep.
  virtual bool fileUpload(const std::string& localPath, std::string_view path,
                          const std::optional<std::string>& lockToken, std::optional<Date> creationDate,
                          ErrorOut error) = 0;
  // PROPPATCH without properties that carries `headers` (dates).
  virtual bool putHeaders(std::string_view path, const HeaderFields& headers, ErrorOut error) = 0;

  // Locks.
  virtual bool fileLock(std::string_view path, int timeout, const std::optional<LockDiscovery>& previous,
                        std::optional<LockDiscovery>& granted, ErrorOut error) = 0;
  virtual bool fileLock(std::string_view path, ErrorOut error) = 0;
  virtual std::optional<LockDiscovery> getLock(std::string_view path, ErrorOut error) = 0;
  virtual bool fileUnlock(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) = 0;

  // Read-only flag and publications.
  virtual bool fileSetReadOnly(std::string_view path, bool setReadOnly, ErrorOut error) = 0;
  virtual std::optional<std::string> fileSetWebPublic(std::string_view path, const WebPublicParameter& parameter,
                                                      bool isChange, bool isDelivery, ErrorOut error) = 0;
  virtual bool fileCancelWebPublic(std::string_view path, const std::optional<std::string>& address,
                                   ErrorOut error) = 0;
  virtual std::optional<WebPublicParameter> getWebPublicParameter(std::string_view path, ErrorOut error) = 0;
  virtual std::optional<ServerCollectionContainer> getServerDefault(std::string_view path, bool isDelivery,
                                                                    ErrorOut error) = 0;
};

}  // namespace quarn::disk
