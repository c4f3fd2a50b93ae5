/*
 * Offers transfers, locks, property access and listings on one WebDAV server, with paths taken
 * relative to a mount URL. What the server check learns sits in one Facts block that later
 * operations read: locks compare their owner with the known user, and version-dependent writes
 * test the server version before they send anything. The inline short overloads hold no logic of
 * their own and forward fixed defaults to a fuller form. The private run is the shared route from
 * a command to a mapped status, and errors travel through an ErrorOut. Transfers that return a
 * thread object need a connection owned by a shared_ptr.
 */
#pragma once
// The disk client's synchronous WebDAV client for one server connection.
// Every operation builds one command, runs it on the calling thread until it
// completes and turns the HTTP status into a result or an error of the
// connection's domain. Several threads may run operations on one connection
// at once; the facts learnt by the server check are guarded here.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/webdav/commands.h"
#include "disk/webdav/dav_error.h"
#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/multistatus_listing.h"
#include "platform/prompts/prompts.h"
#include "disk/webdav/publication_models.h"
#include "disk/webdav/request_bodies.h"
#include "disk/webdav/request_headers.h"
#include "disk/webdav/status_map.h"
#include "disk/webdav/upload_progress.h"

namespace quarn::disk {

// Features the server grants, from the server check's response headers.
enum TamberPermission : std::int64_t {
  // The values are single bits, so one int64 can hold a set of them: 2 | 4 = 6 is
  // kPermissionWebPublication together with kPermissionDelivery. Test a feature with a bitwise and
  // rather than ==, and give an added feature the next free power of two, 2048.
  kPermissionReadOnly = 1,
  kPermissionWebPublication = 2,
  kPermissionDelivery = 4,
  kPermissionMailWeb = 8,
  kPermissionMailDelivery = 16,
  kPermissionMailAuthUsableWeb = 32,
  kPermissionMailAuthUsableDelivery = 64,
  kPermissionMailAuthWeb = 128,
  kPermissionMailAuthDelivery = 256,
  kPermissionMailAuthAnonymousWeb = 512,
  kPermissionMailAuthAnonymousDelivery = 1024,
};

// Whether a listed folder can be written, as the server's write check says.
struct Writable {
  // Starts as false, so a result that nothing has filled in reads as not writable.
  bool writable = false;
};

// Naming the two classes is enough for the shared_ptr results below; code that calls into a
// returned thread object has to include its full definition.
class DownloadThread;
class UploadThread;

// The base class lets a member obtain a shared_ptr to its own connection, which a transfer thread
// can then hold. shared_from_this throws std::bad_weak_ptr on an object that no shared_ptr owns,
// so a connection on the stack suits only the calls that run on the caller's thread.
class TDWebDAVConnect : public std::enable_shared_from_this<TDWebDAVConnect> {
public:
  TDWebDAVConnect(std::shared_ptr<VQHttpConnectInfo> info, std::string_view requestURL);

  // What the server check learnt (copies; safe from any thread).
  bool isDAV() const;
  // Without a path this overload can only read the remembered fact and has no means to report an
  // error; the overloads that take a path also take an ErrorOut.
  bool isTamber() const;
  // Empty when no version is known. fileLock then skips its private property writes instead of
  // taking the server for an old one.
  std::optional<std::string> tamberVersion() const;
  std::string mountUrl() const;
  std::string serverUrl() const;
  // A mask of TamberPermission bits. It starts at 0, so no feature counts as granted by default.
  std::int64_t tamberPermission() const;
  // fileLock puts this name into a new lock request as its owner, and both fileLock and fileUnlock
  // compare owners with it. An unknown user counts as the empty string, so a lock recorded with an
  // empty owner no longer matches once a user name is known.
  std::optional<std::string> user() const;
  std::optional<std::string> primary() const;
  std::optional<std::string> serverUser() const;
  // Forms the part before /public/ in the addresses that fileSetWebPublic builds.
  std::optional<std::string> publicHost() const;
  std::int64_t cryptofileversion() const;
  // The size is an atomic outside mutex_, so reading or setting it takes no lock. Code that needs
  // one steady value must read it once and keep the copy, since another thread may change it
  // between two reads.
  std::int64_t uploadDivideSize() const { return uploadDivideSize_; }
  void setUploadDivideSize(std::int64_t size) { uploadDivideSize_ = size; }
  // What uploads that ask for progress show (none by default).
  void setUploadProgress(UploadProgressFactory factory);
  std::optional<std::string> encryptKey() const;
  // Returns a reference to the member itself; copy the shared_ptr to keep the connect info beyond
  // the life of this connection.
  const std::shared_ptr<VQHttpConnectInfo>& coninfo() const { return coninfo_; }

  // Request execution.
  bool execute(VQWDCmd& command, ErrorOut error);

  // Server check.
  bool IsDAVServer(std::string_view path, ErrorOut error) { return IsDAVServer(path, false, error); }
  bool IsDAVServer(std::string_view path, bool force, ErrorOut error);
  bool IsDAVServerInternal(std::string_view path, bool loginCheck, ErrorOut error);
  bool isTamber(std::string_view path, ErrorOut error) { return isTamber(path, false, error); }
  bool isTamber(std::string_view path, bool forceCheck, ErrorOut error);

  // Placeholders of the mount URL.
  std::string excludeReplaceString(std::string_view url) const;
  std::string replaceUserPath(std::string_view url) const;

  // Transfers and namespace changes.
  std::optional<std::string> filePartDownloadWithSrcpath(std::string_view path, std::int64_t startBytes,
                                                         std::int64_t endBytes, ErrorOut error);
  // The same read, streamed: the requested bytes reach `sink` as they
  // arrive. False when the answer failed or held none of them; bytes
  // already handed over are the file's.
  bool filePartDownloadWithSrcpath(std::string_view path, std::int64_t startBytes, std::int64_t endBytes,
                                   const headers::RangeSink& sink, ErrorOut error);
  bool fileDownload(const std::string& localPath, std::string_view serverPath, ErrorOut error);
  // The lock token, command and stopFlag can each be absent: the overload below passes null for
  // both pointers and turns the progress display off. stopFlag is atomic so that another thread
  // can set it while this call blocks.
  bool fileUpload(const std::string& localPath, std::string_view serverPath,
                  const std::optional<std::string>& lockToken, VQWDCmdPut* command, const std::atomic<bool>* stopFlag,
                  bool openProgress, ErrorOut error);
  bool fileUpload(const std::string& localPath, std::string_view serverPath,
                  const std::optional<std::string>& lockToken, ErrorOut error) {
    return fileUpload(localPath, serverPath, lockToken, nullptr, nullptr, false, error);
  }
  bool uploadPartFrom(std::int64_t start, std::int64_t end, const std::string& localPath, std::string_view serverPath,
                      const std::optional<std::string>& lockToken, VQWDCmdPut* command, ErrorOut error);
  // Transfers on threads of their own, started at once: the outcome is left
  // in the thread object's error(). The connection must be owned by a
  // shared_ptr, which the thread keeps. The key is the connection's own.
  std::shared_ptr<DownloadThread> fileDownload(const std::string& localPath, std::string_view serverPath,
                                               std::int64_t startBytes, ErrorOut error);
  std::shared_ptr<DownloadThread> fileDownload(const std::string& localPath, std::string_view serverPath,
                                               std::int64_t startBytes, std::int64_t endBytes, ErrorOut error);
  std::shared_ptr<DownloadThread> fileDownload(const std::string& localPath, std::string_view serverPath,
                                               std::int64_t startBytes, std::int64_t endBytes,
                                               const std::optional<std::string>& eKey, ErrorOut error);
  std::shared_ptr<UploadThread> fileUpload(const std::string& localPath, std::string_view serverPath,
                                           std::int64_t startBytes, bool enableResume,
                                           const std::optional<std::string>& lockToken, ErrorOut error);
  std::shared_ptr<UploadThread> fileUpload(const std::string& localPath, std::string_view serverPath,
                                           std::int64_t startBytes, std::int64_t endBytes, bool enableResume,
                                           const std::optional<std::string>& lockToken, ErrorOut error);
  // Takes a list because a move can involve more than one locked resource, such as the source and
  // the target, and WebDAV wants the token of each lock it touches.
  bool fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                    const std::vector<LockDiscovery>& locks, ErrorOut error);
  bool fileMoveFrom(std::string_view from, std::string_view to, ErrorOut error) {
    // Overwriting is the default here. The empty vector is spelled out because a bare {} would fit
    // the optional<LockDiscovery> overload just as well and make the call ambiguous.
    return fileMoveFrom(from, to, true, std::vector<LockDiscovery>{}, error);
  }
  bool fileMoveFrom(std::string_view from, std::string_view to, bool overWrite, ErrorOut error) {
    return fileMoveFrom(from, to, overWrite, std::vector<LockDiscovery>{}, error);
  }
  bool fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                    const std::optional<LockDiscovery>& lock, ErrorOut error) {
    // No lock becomes an empty list and a lock becomes a list of one, so the vector overload has
    // no separate case for a missing lock.
    return fileMoveFrom(from, to, overWrite, lock ? std::vector<LockDiscovery>{*lock} : std::vector<LockDiscovery>{},
                        error);
  }
  bool fileCopyFrom(std::string_view from, std::string_view to, bool overWrite,
                    const std::optional<LockDiscovery>& lock, ErrorOut error);
  bool fileCopyFrom(std::string_view from, std::string_view to, bool overWrite, ErrorOut error) {
    return fileCopyFrom(from, to, overWrite, std::nullopt, error);
  }
  bool fileDelete(std::string_view path, ErrorOut error) { return fileDelete(path, std::nullopt, error); }
  // With a lock, its token goes with the request ("If").
  bool fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error);
  bool fileMakeDirectory(std::string_view path, ErrorOut error);

  // Locks, property writes, read-only switch and publications.
  bool fileLock(std::string_view path, int timeout, bool shared, std::int64_t lockFileAccess,
                std::int64_t lockFileShare, const std::optional<LockDiscovery>& prevLockDiscovery,
                std::optional<LockDiscovery>& lockDiscovery, ErrorOut error);
  // Asks for an exclusive lock; the two -1 values resolve to access 3 and share 0. lockDiscovery
  // receives the lock, and its token is needed to refresh it, to write to the locked path and to
  // unlock it.
  bool fileLock(std::string_view path, int timeout, const std::optional<LockDiscovery>& prevLockDiscovery,
                std::optional<LockDiscovery>& lockDiscovery, ErrorOut error) {
    return fileLock(path, timeout, false, -1, -1, prevLockDiscovery, lockDiscovery, error);
  }
  // Locks without handing back the token, so a later fileUnlock(path) has to look the lock up on
  // the server. The timeout of 0 sends no Timeout header and leaves the duration to the server.
  bool fileLock(std::string_view path, ErrorOut error);
  // A failed lookup gives an empty result, which fileUnlock reads as not locked. Pass an ErrorOut
  // where that difference matters.
  std::optional<LockDiscovery> getLock(std::string_view path, ErrorOut error);
  bool fileUnlock(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error);
  bool fileUnlock(std::string_view path, ErrorOut error) { return fileUnlock(path, std::nullopt, error); }

  // A non-null result alone does not prove that the write succeeded: a request that ended with
  // status 0 still returns its command, with the failure in error. Check both, as fileSetWebPublic
  // does.
  std::unique_ptr<VQWDCmdPropPatch> putProperties(std::string_view path, const PropertyUpdates& props,
                                                  std::string_view ns, const HeaderFields& headers, bool sendAsCDATA,
                                                  const std::optional<LockDiscovery>& lock, ErrorOut error);
  std::unique_ptr<VQWDCmdPropPatch> putProperties(std::string_view path, const PropertyUpdates& props,
                                                  std::string_view ns, const HeaderFields& headers, ErrorOut error) {
    return putProperties(path, props, ns, headers, false, std::nullopt, error);
  }
  std::unique_ptr<VQWDCmdPropPatch> putProperty(std::string_view path, const std::string& name,
                                                const std::string& value, std::string_view ns, ErrorOut error) {
    // The value in PropertyUpdates is optional: a string sets the property, and nullopt, which
    // removeProperty passes, removes it. An empty string is therefore still a write.
    return putProperties(path, {{name, value}}, ns, {}, error);
  }
  bool removeProperty(std::string_view path, const std::string& name, std::string_view ns, ErrorOut error);
  bool setFileExpire(std::string_view path, Date expire, ErrorOut error);
  bool fileSetReadOnly(std::string_view path, bool setReadOnly, ErrorOut error);
  // Has three outcomes: an empty string when the version check fails, nullopt when the property
  // write fails, and otherwise the public address. Test for the empty string as well as for
  // nullopt before using the result.
  std::optional<std::string> fileSetWebPublic(std::string_view path, const WebPublicParameter& parameter,
                                              bool isChange, bool isDelivery, ErrorOut error);
  bool fileCancelWebPublic(std::string_view path, const std::optional<std::string>& address, ErrorOut error);
  std::optional<WebPublicParameter> getWebPublicParameter(std::string_view path, ErrorOut error);

  // Property reads and listings.
  std::unique_ptr<VQWDCmdPropFind> getItemProperty(std::string_view path, const std::vector<std::string>& names,
                                                   const std::vector<std::string>& namespaces,
                                                   const HeaderFields& headers, ErrorOut error);
  std::optional<std::string> getItemProperty(std::string_view path, std::string_view name, std::string_view ns,
                                             ErrorOut error);
  std::unique_ptr<VQWDCmdPropFind> getItemProperty(std::string_view path, ErrorOut error);
  bool IsCollection(std::string_view path, ErrorOut error);
  std::optional<FileList> getFileList(std::string_view path, Writable* writable, ErrorOut error);
  // Null for writable means that the caller does not want the write check's answer.
  std::optional<FileList> getFileList(std::string_view path, ErrorOut error) { return getFileList(path, nullptr, error); }
  // The same listing with the children's properties, which it asks for: a
  // listing followed by the lookups of its entries costs one request.
  std::optional<FolderListing> getFolderListing(std::string_view path, ErrorOut error);
  std::unique_ptr<VQWDCmdPropFind> getCollectionProperty(std::string_view path, ErrorOut error);
  std::unique_ptr<VQWDCmdPropFind> getCollectionProperty(std::string_view path, const std::vector<std::string>& names,
                                                         ErrorOut error);
  std::unique_ptr<VQWDCmdPropFind> getCollectionProperty(std::string_view path, const std::string& name,
                                                         ErrorOut error) {
    // The vector type must be spelled out: a bare {name} would select this string overload again
    // and recurse without end.
    return getCollectionProperty(path, std::vector<std::string>{name}, error);
  }
  bool fileExsits(std::string_view path, ErrorOut error);
  std::string getQuotaString(std::string_view path, ErrorOut error);
  std::optional<ServerCollectionContainer> getServerDefault(std::string_view path, bool isDelivery, ErrorOut error);
  std::int64_t getFIleSize(std::string_view path, std::int64_t reqsize, std::optional<LockDiscovery>* lock,
                           ErrorOut error);
  std::unique_ptr<VQWDCmdReport> getFileVersioning(std::string_view path, const std::vector<std::string>& names,
                                                   ErrorOut error);
  std::optional<std::string> getMD5(std::string_view path, std::int64_t from, std::int64_t to, ErrorOut error);
  static std::optional<std::string> hexStringtoByte(std::string_view text);
  bool headMethod(std::string_view url, ErrorOut error);
  // A vector of pairs keeps the parameters in the caller's order and allows a name to occur twice,
  // which a map would not.
  std::optional<std::string> postMethod(std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& params,
                                        ErrorOut error);

  // The absolute URL of a path below the mount URL.
  std::string urlOf(std::string_view path) const;

private:
  // Kept in one struct so that a single copy gives values that belong together. Two accessor calls
  // in a row may straddle a new server check; code that needs several facts at once should take
  // them from one facts() result.
  struct Facts {
    bool isDAV = false;
    bool isTamber = false;
    std::optional<std::string> tamberVersion;
    std::string mountUrl;
    std::string serverUrl;
    std::int64_t tamberPermission = 0;
    std::optional<std::string> user;
    std::optional<std::string> primary;
    std::optional<std::string> serverUser;
    std::optional<std::string> publicHost;
    std::int64_t cryptofileversion = 0;
  };
  Facts facts() const;
  // lowest is a version string such as 2.13, the oldest that will do. Callers test it before they
  // build a request, so a false answer means that nothing was sent. error may be null, as
  // fileSetReadOnly passes it.
  bool isTamberOfVersion(std::string_view lowest, ErrorOut error);

  // Runs `command`; an execution failure goes to `error` (or the log) and
  // answers false. Otherwise maps the status by `table` (into `error` when
  // given) and answers whether it was a success.
  bool run(VQWDCmd& command, const StatusTable& table, ErrorOut error);
  void cmdLog(VQWDCmd& command, ErrorOut error);
  std::optional<std::string> connectLog(VQWDCmd& command, ErrorOut error);
  bool serverCheckPrompt(std::string_view path, bool loginCheck, ErrorOut error, const VQWDCmd& options);
  void readServerHeaders(const HeaderFields& headers);
  // Makes one attempt and is called afresh by putProperties for every retry. Other methods should
  // go through putProperties, or a transient failure ends their write at once.
  std::unique_ptr<VQWDCmdPropPatch> putPropertiesInternal(std::string_view path, const PropertyUpdates& props,
                                                          std::string_view ns, const HeaderFields& headers,
                                                          bool sendAsCDATA, const std::optional<LockDiscovery>& lock,
                                                          ErrorOut error);
  std::unique_ptr<VQWDCmdPropFind> getItemPropertyInternal(std::string_view path,
                                                           const std::vector<std::string>& names,
                                                           const std::vector<std::string>& namespaces,
                                                           const HeaderFields& headers, ErrorOut error);
  std::unique_ptr<VQWDCmdPropFind> propfind(std::string_view path, int depth, std::string body,
                                            const HeaderFields& headers, const StatusTable& table, ErrorOut error);
  std::optional<FolderListing> getFolderListingInternal(std::string_view path, Writable* writable, ErrorOut error);

  std::shared_ptr<VQHttpConnectInfo> coninfo_;
  std::atomic<std::int64_t> uploadDivideSize_{0};
  // Mutable so that the const accessors can lock it. A std::mutex is not recursive, so code that
  // holds it must not call an accessor that locks it again; read facts_ directly there.
  mutable std::mutex mutex_;
  Facts facts_;
  UploadProgressFactory uploadProgress_;  // under mutex_
};

}  // namespace quarn::disk
