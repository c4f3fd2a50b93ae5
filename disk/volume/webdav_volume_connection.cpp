/*
 * Adapts a shared TDWebDAVConnect to the interface the volume uses. A call passes straight through
 * with its arguments and error output, and the connection's answer comes back unchanged, so no
 * state is kept here beyond the pointer. Three operations do more than forward: checkWritable
 * reads a response header out of a property request, fileUpload prepares its own PUT command, and
 * putHeaders turns a reported error into a bool.
 */
#include "disk/volume/webdav_volume_connection.h"

#include "disk/webdav/webdav_connect.h"

namespace quarn::disk {

// Takes a share in the connection. The pointer must not be null, since the methods dereference it
// without a check.
WebDavVolumeConnection::WebDavVolumeConnection(std::shared_ptr<TDWebDAVConnect> connection)
    : connection_(std::move(connection)) {}

// The byte bounds and the sink go on untouched, so the meaning of `end` is whatever the connection
// gives it.
bool WebDavVolumeConnection::download(std::string_view path, std::int64_t start, std::int64_t end,
                                      const headers::RangeSink& sink, ErrorOut error) {
  return connection_->filePartDownloadWithSrcpath(path, start, end, sink, error);
}

// These getters ask the connection at each call instead of keeping a copy, so a value that changes
// there is seen at the next call.
std::string WebDavVolumeConnection::mountUrl() const { return connection_->mountUrl(); }
std::optional<std::string> WebDavVolumeConnection::publicHost() const { return connection_->publicHost(); }
std::optional<std::string> WebDavVolumeConnection::user() const { return connection_->user(); }
std::optional<std::string> WebDavVolumeConnection::primary() const { return connection_->primary(); }
std::int64_t WebDavVolumeConnection::tamberPermission() const { return connection_->tamberPermission(); }
// Read from the connection's settings rather than from the connection itself.
int WebDavVolumeConnection::servletLoginFlag() const { return connection_->coninfo()->settings().servletLoginFlag; }

bool WebDavVolumeConnection::isTamber(std::string_view path, bool forceCheck, ErrorOut error) {
  return connection_->isTamber(path, forceCheck, error);
}

// The resource is built from the connection and its mount URL. There is no error output here: the
// caller has to look at the returned resource's own `error`.
WebDavResource WebDavVolumeConnection::createWebDAVItem(std::string_view path) {
  return WebDavResource::createWebDAVItem(*connection_, connection_->mountUrl(), path);
}

std::optional<FolderListing> WebDavVolumeConnection::getFileList(std::string_view path, ErrorOut error) {
  return connection_->getFolderListing(path, error);
}

std::optional<std::string> WebDavVolumeConnection::checkWritable(std::string_view path, ErrorOut error) {
  // A local failure lets the method decide for itself whether the request failed, whatever the
  // caller does with `error`.
  std::optional<DavError> failure;
  // The request header of the same name, with an empty value, asks for the check; the property
  // lists stay empty because the answer is wanted from the response header alone.
  auto command = connection_->getItemProperty(path, {}, {}, {{"X-OV-CHECK-WRITABLE", ""}}, &failure);
  if (failure || !command) {
    // A missing command without a reported failure still becomes an error, so that the caller does
    // not take it for an answer without the header.
    setError(error, failure ? std::move(*failure) : connectError(kErrorUnknown));
    return std::nullopt;
  }
  // None without an error: the request succeeded but brought no header. Callers must look at
  // `error` to tell this from a failure.
  if (!command->responseHeader()) return std::nullopt;
  // HTTP field names are case-insensitive, so the lookup must be as well.
  return TDCommonUtils::getObjectFromDictionaryIgnoreCase(command->responseHeader()->fields, "X-OV-CHECK-WRITABLE");
}

std::string WebDavVolumeConnection::getQuotaString(std::string_view path, ErrorOut error) {
  return connection_->getQuotaString(path, error);
}

bool WebDavVolumeConnection::fileExsits(std::string_view path, ErrorOut error) {
  return connection_->fileExsits(path, error);
}

bool WebDavVolumeConnection::fileMakeDirectory(std::string_view path, ErrorOut error) {
  return connection_->fileMakeDirectory(path, error);
}

bool WebDavVolumeConnection::fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                                          const std::vector<LockDiscovery>& locks, ErrorOut error) {
  return connection_->fileMoveFrom(from, to, overWrite, locks, error);
}

bool WebDavVolumeConnection::fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock,
                                        ErrorOut error) {
  return connection_->fileDelete(path, lock, error);
}

bool WebDavVolumeConnection::fileUpload(const std::string& localPath, std::string_view path,
                                        const std::optional<std::string>& lockToken,
                                        std::optional<Date> creationDate, ErrorOut error) {
  // The command lives on this stack frame and is lent to the connection by pointer for the length
  // of the call. It exists to carry the creation date; with none set, VQWDCmdPut sends no creation
  // date header.
  VQWDCmdPut command(connection_->urlOf(path), connection_->coninfo());
  command.creationDate = creationDate;
  return connection_->fileUpload(localPath, path, lockToken, &command, nullptr, true, error);
}

bool WebDavVolumeConnection::putHeaders(std::string_view path, const HeaderFields& headers, ErrorOut error) {
  std::optional<DavError> failure;
  // The property list is empty, so the headers are the whole payload. Success is judged by the
  // absence of a failure, not by what putProperties returns.
  connection_->putProperties(path, {}, tamberNamespace(), headers, &failure);
  if (failure) {
    setError(error, std::move(*failure));
    return false;
  }
  return true;
}

// This overload hands the caller the lock through `granted`; the shorter one below reports only
// success or failure.
bool WebDavVolumeConnection::fileLock(std::string_view path, int timeout, const std::optional<LockDiscovery>& previous,
                                      std::optional<LockDiscovery>& granted, ErrorOut error) {
  return connection_->fileLock(path, timeout, previous, granted, error);
}

bool WebDavVolumeConnection::fileLock(std::string_view path, ErrorOut error) {
  return connection_->fileLock(path, error);
}

std::optional<LockDiscovery> WebDavVolumeConnection::getLock(std::string_view path, ErrorOut error) {
  return connection_->getLock(path, error);
}

bool WebDavVolumeConnection::fileUnlock(std::string_view path, const std::optional<LockDiscovery>& lock,
                                        ErrorOut error) {
  return connection_->fileUnlock(path, lock, error);
}

bool WebDavVolumeConnection::fileSetReadOnly(std::string_view path, bool setReadOnly, ErrorOut error) {
  return connection_->fileSetReadOnly(path, setReadOnly, error);
}

// `isChange` and `isDelivery` are neighbouring bools that pass by position, so a swap would
// compile unnoticed.
std::optional<std::string> WebDavVolumeConnection::fileSetWebPublic(std::string_view path,
                                                                    const WebPublicParameter& parameter, bool isChange,
                                                                    bool isDelivery, ErrorOut error) {
  return connection_->fileSetWebPublic(path, parameter, isChange, isDelivery, error);
}

bool WebDavVolumeConnection::fileCancelWebPublic(std::string_view path, const std::optional<std::string>& address,
                                                 ErrorOut error) {
  return connection_->fileCancelWebPublic(path, address, error);
}

std::optional<WebPublicParameter> WebDavVolumeConnection::getWebPublicParameter(std::string_view path,
                                                                                ErrorOut error) {
  return connection_->getWebPublicParameter(path, error);
}

std::optional<ServerCollectionContainer> WebDavVolumeConnection::getServerDefault(std::string_view path,
                                                                                  bool isDelivery, ErrorOut error) {
  return connection_->getServerDefault(path, isDelivery, error);
}

}  // namespace quarn::disk
