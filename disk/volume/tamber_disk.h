#pragma once
// TamberDisk: the delegate of one mounted storage-server folder. The
// user-file-system framework calls it for every operation on the volume; it
// answers from the node cache (3 s), the block content cache and the local
// store, and otherwise through the volume's WebDAV connection, and turns
// every server failure into a POSIX code by one table per operation
// (error_translation.h). The application's property windows call the
// property, publication and lock methods on the main thread.
//
// Paths are volume paths; caches and path turns key them in canonical
// decomposition (NFD). Requests spell each name as the server's last
// listing of its folder did, so an item stored composed on the server stays
// reachable by either spelling.
//
// Files open for writing are copied into the volume's local store on their
// first write or truncation and uploaded with one PUT under the file's
// WebDAV lock when a program closes a descriptor of it or asks for fsync
// (the upload's failure is the program's error), and when released with
// bytes still unsent. A copy the server holds is dropped from the store at
// the release. A failed upload at the release tells the user and moves the
// copy into the rescue folder of the home folder under a name of its own; it
// never deletes a file that was on the server before.
//
// Lifecycle: create() builds the caches and the local store folder;
// willMount starts observing the mount notifications of the framework
// object given to observe() (of any sender when none was given); didMount
// marks the volume mounted; mountError: or didUnmount: dispose the caches,
// delete the local store folder and tell the application. An authentication
// failure (code 2) in the operations that check for it asks the application
// to unmount and shows the message once per volume.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "disk/volume/access_controler.h"
#include "disk/volume/cache_controller.h"
#include "disk/volume/error_translation.h"
#include "disk/volume/file_system_info_cache.h"
#include "disk/volume/lock_controller.h"
#include "disk/volume/metadata_cache.h"
#include "disk/volume/property_parameter.h"
#include "disk/volume/rescue_folder.h"
#include "disk/volume/user_data.h"
#include "disk/volume/virtual_store.h"
#include "disk/volume/volume_connection.h"
#include "disk/volume/volume_delegate.h"
#include "disk/volume/volume_owner.h"
#include "platform/notifications/notification_center.h"
#include "platform/prompts/prompts.h"
#include "platform/time/clock.h"
#include "platform/usfs/delegate.h"

namespace quarn::disk {

class TamberDisk final : public usfs::KSUserFileSystemDelegate,
                         public VolumeDelegate,
                         public std::enable_shared_from_this<TamberDisk> {
public:
  // The longest name the volume takes, in UTF-8 bytes.
  static constexpr std::size_t kMaxNameLength = 247;
  // The folder in the home folder that keeps copies whose upload failed.
  static constexpr const char* kRescueFolder = ::quarn::disk::kRescueFolder;

  struct Environment {
    const time::Clock* clock = &time::continuousClock();
    // Where the local store (".TamberDisk_Store") and rescued copies go;
    // empty: $HOME.
    std::filesystem::path homeFolder;
  };

  // Throws VolumeError when the local store folder or the cache file cannot
  // be made.
  static std::shared_ptr<TamberDisk> create(std::shared_ptr<VolumeConnection> connect,
                                            std::weak_ptr<VolumeOwner> startupmenu, std::string mountPath,
                                            std::string connectionName, Environment environment);
  static std::shared_ptr<TamberDisk> create(std::shared_ptr<VolumeConnection> connect,
                                            std::weak_ptr<VolumeOwner> startupmenu, std::string mountPath,
                                            std::string connectionName) {
    return create(std::move(connect), std::move(startupmenu), std::move(mountPath), std::move(connectionName),
                  Environment{});
  }
  ~TamberDisk() override;
  TamberDisk(const TamberDisk&) = delete;
  TamberDisk& operator=(const TamberDisk&) = delete;

  // Only notifications of this sender (the volume's KSUserFileSystem) are
  // heard; call before mounting.
  void observe(const void* fileSystem);

  // Framework callbacks: lifecycle, namespace.
  void willMount() override;
  void willUnmount() override;
  usfs::CallbackResult<usfs::AttributeDictionary> attributesOfItemAtPath(const std::string& path,
                                                                         const usfs::FileHandle& userData) override;
  // What the cache holds of the item (a listing brought every entry):
  // never a request.
  std::optional<usfs::AttributeDictionary> knownAttributesOfItemAtPath(const std::string& path) override;
  usfs::CallbackResult<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path) override;
  usfs::CallbackResult<usfs::AttributeDictionary> attributesOfFileSystemForPath(const std::string& path) override;
  usfs::CallbackResult<void> createDirectoryAtPath(const std::string& path,
                                                   const usfs::AttributeDictionary& attributes) override;
  usfs::CallbackResult<void> moveItemAtPath(const std::string& source, const std::string& destination,
                                            std::uint64_t options) override;
  usfs::CallbackResult<void> exchangeDataOfItemAtPath(const std::string& path, const std::string& otherPath) override;
  usfs::CallbackResult<void> removeDirectoryAtPath(const std::string& path) override;
  usfs::CallbackResult<void> removeItemAtPath(const std::string& path) override;

  // Framework callbacks: contents.
  usfs::CallbackResult<usfs::FileHandle> openFileAtPath(const std::string& path, std::int32_t mode) override;
  usfs::CallbackResult<usfs::FileHandle> createFileAtPath(const std::string& path,
                                                          const usfs::AttributeDictionary& attributes,
                                                          std::int32_t flags) override;
  usfs::CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const usfs::FileHandle& userData,
                                                    std::span<char> buffer, std::int64_t offset) override;
  usfs::CallbackResult<std::int32_t> writeFileAtPath(const std::string& path, const usfs::FileHandle& userData,
                                                     std::span<const char> buffer, std::int64_t offset) override;
  usfs::CallbackResult<void> setAttributes(const usfs::AttributeDictionary& attributes, const std::string& path,
                                           const usfs::FileHandle& userData) override;
  usfs::CallbackResult<void> synchronizeFileAtPath(const std::string& path, const usfs::FileHandle& userData) override;
  void releaseFileAtPath(const std::string& path, const usfs::FileHandle& userData) override;
  usfs::CallbackResult<std::string> valueOfExtendedAttribute(const std::string& name, const std::string& path,
                                                             std::uint64_t position) override;

  // Notification handlers (public for the application's own tests).
  void didMount();
  void mountError();
  void didUnmount();

  // For the application.
  void showUnmountErrorDialog();
  void unmountOnAuthError() override;
  std::string connectionName() const override { return connectionName_; }
  std::string mountPath() const;
  bool isMounted() const { return isMounted_; }

  // Property, publication, lock and permission methods (main thread).
  std::optional<TDTamberPropertyParameter> getTamberProperty(const std::string& path);
  std::string setWebpublic(const std::string& path, const WebPublicParameter& params);
  bool cancelWebpublic(const std::string& path, const std::optional<std::string>& webPublicAddress);
  std::optional<WebPublicParameter> getWebpublicParams(const std::string& path);
  std::optional<ServerCollectionContainer> getServerCollectionContainer(bool delivery, const std::string& path);
  std::optional<std::string> fullPublicAddress(const std::optional<std::string>& publicAddress) const;
  bool setLock(const std::string& path);
  bool setUnlock(const std::string& path);
  bool setReadOnly(const std::string& path);
  bool cancelReadOnly(const std::string& path);
  bool allowWebPublic() const;
  bool allowDelivery() const;
  bool allowWebPublicSendMail() const;
  bool allowDeliverySendMail() const;
  bool allowWebPublicMailAuthInForce(bool* inForce, bool* anonymous) const;
  bool allowDeliveryMailAuthInForce(bool* inForce, bool* anonymous) const;

  // For tests: the volume's parts.
  MetaDataCache& metaDataCache() { return *metaDataCache_; }
  CacheController& cacheController() { return *cacheCtr_; }
  TDLockController& lockController() { return *lockCtr_; }
  const VirtualStoreControler& virtualStore() const { return *virtualStoreCtl_; }

private:
  using Node = MetaDataCache::Node;
  using Failure = tl::unexpected<usfs::CallbackFailure>;

  TamberDisk(std::shared_ptr<VolumeConnection> connect, std::weak_ptr<VolumeOwner> startupmenu,
             std::string mountPath, std::string connectionName, Environment environment);

  std::shared_ptr<VolumeConnection> DAVConnection_;
  std::weak_ptr<VolumeOwner> startupmenu_;
  Environment environment_;
  std::string connectionName_;
  mutable std::mutex stateGuard_;  // mountPath_, topFolderType_, lastAccessFilepath_, observers
  std::string mountPath_;
  std::string lastAccessFilepath_ = "/";
  std::optional<std::string> topFolderType_;
  std::atomic<bool> startedUnmount_{false};
  std::atomic<bool> isMounted_{false};
  const void* fileSystem_ = nullptr;
  std::optional<notifications::NotificationCenter::Token> mountObserver_;
  std::optional<notifications::NotificationCenter::Token> failObserver_;
  std::optional<notifications::NotificationCenter::Token> unmountObserver_;
  std::unique_ptr<MetaDataCache> metaDataCache_;
  std::unique_ptr<VirtualStoreControler> virtualStoreCtl_;
  std::unique_ptr<FileSystemInfoCache> sysInfoCache_;
  std::unique_ptr<AccessControler> accessCol_;
  std::unique_ptr<TDLockController> lockCtr_;
  std::unique_ptr<CacheController> cacheCtr_;

  // Paths and names.
  // The path as the server spells it: each name as the last listing of its
  // folder did, else as given.
  std::string serverPath(const std::string& path);
  // After the server did not find a name: lists its folder, when not
  // listed yet, to learn how the server spells its names. True when it did.
  bool learnSpellings(const std::string& path);
  // A listing of the folder at `key` (NFD): its names, as the folder's
  // children; the children it describes that the cache does not hold yet
  // are stored with their properties, so the lookups that follow a listing
  // cost no request of their own.
  WebDavResourceCache::Children adoptListing(const std::string& key, const FolderListing& listing);
  std::optional<std::string> localPath(const std::string& path) const;
  std::filesystem::path homeFolder() const;
  // The failure for a hidden or refused path, if any.
  std::optional<int> refusal(const std::string& path) const;
  bool isCannotWrite(const std::string& path);
  static bool isWordFile(const std::string& path);
  static bool nameTooLong(const std::string& path);
  Node cachedNode(const std::string& path);
  Node parentNode(const std::string& path);

  // Server failures: logged, translated by the column, the volume unmounted
  // for code 2 where the column says so.
  Failure fail(ErrorColumn column, const DavError& error);

  // Namespace.
  usfs::CallbackResult<void> moveItemImpl(const std::string& source, const std::string& destination);
  usfs::CallbackResult<void> exchangeDataImpl(const std::string& path, const std::string& otherPath);
  usfs::CallbackResult<void> exchangeLocalCopies(const std::string& path, const std::string& otherPath);
  void moveSubItem(const std::string& source, const std::string& destination);
  void removeSubItem(const std::string& path);
  usfs::CallbackResult<void> removeImpl(const std::string& path, bool directory);
  std::string quotaPath(const std::string& path);

  // Contents.
  // The local copy's path; an empty file is made when there is none.
  usfs::CallbackResult<std::string> prepareLocalCopy(const std::string& path, bool clearParent);
  // Opens the local copy for reading and writing, filled with the server's
  // first `upTo` bytes when the item is known on the server.
  usfs::CallbackResult<int> openLocalCopy(const std::string& path, const std::string& local, const Node& node,
                                          std::int64_t upTo);
  usfs::CallbackResult<void> fillLocalCopy(const std::string& path, const Node& node, int descriptor,
                                           std::int64_t upTo);
  usfs::CallbackResult<void> truncate(const std::string& path, UserData& handle, std::int64_t size);
  // Sends the local copy; on success the node holds the server's properties.
  bool sendUpload(const std::string& path, const Node& node, std::optional<DavError>* error);
  // False when the upload failed or was not sent (the user was told).
  bool upload(const std::string& path, UserData& handle, const Node& node);
  void uploadFailed(const std::string& path, UserData& handle, const Node& node,
                    const std::optional<DavError>& error, bool noRoom);
  // A release of a copy whose write failed: nothing is uploaded.
  void abandonBrokenCopy(const std::string& path, UserData& handle, const Node& node);
  void deletePlaceholder(const std::string& path, const UserData& handle, const Node& node);
  void dropLocalCopy(const std::string& path);
  // Moves an unsent copy into the rescue folder under a name no file there
  // has; where it went, or nothing when it could not be moved.
  std::optional<std::string> rescue(const std::string& local, const std::string& fileName);

  // A modeless message to the user; one that cannot be shown is logged.
  void tell(const prompts::ModelessMessageRequest& message);
  void stopObserving();
  void disposeVolume();
};

}  // namespace quarn::disk
