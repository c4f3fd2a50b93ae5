#pragma once
// The newer generation of the host's volume interfaces: one abstract class
// per protocol a volume object may adopt. Most calls carry the caller's
// context, and every reply that carries a value is an object of a result
// class (results.h) whose `requestedAttributes` tells which item attributes
// the host wants in it. Properties are read-only.
//
// The host finds the protocols a loaded FSVolume adopts by casting it to
// these classes. Every call may come on any thread, several at a time; it
// returns at once and answers through its reply handler exactly once (see
// reply_handler.h); a failed call replies with a null result. Items are the
// very FSItem objects the volume handed out earlier. Objects the host keeps
// looking at after the reply (a set-attributes request, a packer, a read
// buffer) travel as shared pointers the volume holds until it replies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fskit/context.h"
#include "platform/fskit/data.h"
#include "platform/fskit/directory_entry_packer.h"
#include "platform/fskit/file_data_buffer.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/item.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/reply_handler.h"
#include "platform/fskit/results.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"

namespace quarn::fskit {

template <class Result>
using FSResultHandler = FSReplyHandler<std::shared_ptr<Result>>;

// The calls every volume has: its life, the name space, attributes, opening
// and closing.
class FSVolumeHandler {
public:
  virtual ~FSVolumeHandler() = default;

  // ---- properties ------------------------------------------------------------
  virtual const FSVolumeSupportedCapabilities& supportedVolumeCapabilities() const = 0;
  // The latest statistics the volume has; never waits.
  virtual std::shared_ptr<const FSStatFSResult> volumeStatistics() = 0;
  virtual std::int64_t maximumLinkCount() const = 0;
  virtual std::int64_t maximumNameLength() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;
  virtual std::int64_t maximumFileSizeInBits() const = 0;
  virtual bool enableOpenUnlinkEmulation() const = 0;
  virtual FSMountOptions requestedMountOptions() const = 0;

  // ---- life (no caller context) ------------------------------------------------
  virtual void activateVolume(FSTaskOptions options, FSResultHandler<FSActivateResult> reply) = 0;
  virtual void deactivateVolume(FSDeactivateOptions options, FSReplyHandler<> reply) = 0;
  virtual void mount(FSTaskOptions options, FSReplyHandler<> reply) = 0;
  virtual void unmount(FSCompletionHandler reply) = 0;
  virtual void synchronize(FSSyncFlags flags, FSReplyHandler<> reply) = 0;
  // The host holds the item no more.
  virtual void reclaimItem(FSItemRef item, FSReplyHandler<> reply) = 0;

  // ---- items -------------------------------------------------------------------
  virtual void getAttributes(FSItemGetAttributesRequest desired, FSItemRef item, FSContext context,
                             FSResultHandler<FSGetAttributesResult> reply) = 0;
  // The volume marks in `request` the attributes it applied.
  virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, FSItemRef item,
                             FSContext context, FSResultHandler<FSSetAttributesResult> reply) = 0;
  virtual void lookupItem(FSFileName name, FSItemRef directory, FSContext context,
                          FSResultHandler<FSLookupItemResult> reply) = 0;
  virtual void readSymbolicLink(FSItemRef item, FSContext context, FSResultHandler<FSReadSymlinkResult> reply) = 0;
  virtual void createItem(FSFileName name, FSItemType type, FSItemRef directory,
                          std::shared_ptr<FSItemSetAttributesRequest> attributes, FSContext context,
                          FSResultHandler<FSCreateItemResult> reply) = 0;
  virtual void createSymbolicLink(FSFileName name, FSItemRef directory,
                                  std::shared_ptr<FSItemSetAttributesRequest> attributes, FSFileName contents,
                                  FSContext context, FSResultHandler<FSCreateSymlinkResult> reply) = 0;
  virtual void createLink(FSItemRef item, FSFileName name, FSItemRef directory, FSContext context,
                          FSResultHandler<FSCreateLinkResult> reply) = 0;
  virtual void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, FSContext context,
                          FSResultHandler<FSRemoveItemResult> reply) = 0;
  // `overItem` is the item known under the new name, or null.
  virtual void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName newName,
                          FSItemRef destinationDirectory, FSItemRef overItem, FSContext context,
                          FSResultHandler<FSRenameItemResult> reply) = 0;
  // Packs entries from `cookie` on into `packer` while the call runs.
  // `attributes` absent: entries carry none.
  virtual void enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                                  std::optional<FSItemGetAttributesRequest> attributes,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer, FSContext context,
                                  FSResultHandler<FSEnumerateDirectoryResult> reply) = 0;
  virtual void openItem(FSItemRef item, FSVolumeOpenModes modes, FSDataCacheMode cacheMode, FSContext context,
                        FSResultHandler<FSOpenItemResult> reply) = 0;
  // Never fails, so its handler takes no error.
  virtual void closeItem(FSItemRef item, FSContext context, FSCompletionHandler reply) = 0;
};

class FSVolumeDataCacheHandler {
public:
  virtual ~FSVolumeDataCacheHandler() = default;
  virtual bool isDataCacheInhibited() const = 0;
  // Asks again which data-cache coherency an open item gets.
  virtual void upgradeItem(FSItemRef item, FSDataCacheMode cacheMode, FSContext context,
                           FSResultHandler<FSUpgradeItemResult> reply) = 0;
};

// Reads and writes carry no caller context.
class FSVolumeReadWriteHandler {
public:
  virtual ~FSVolumeReadWriteHandler() = default;
  // Fills `buffer` from its start. `buffer` holds at least `length` bytes.
  virtual void read(FSItemRef item, std::int64_t offset, std::int64_t length,
                    std::shared_ptr<FSMutableFileDataBuffer> buffer, FSResultHandler<FSReadFileResult> reply) = 0;
  virtual void write(FSData contents, FSItemRef item, std::int64_t offset,
                     FSResultHandler<FSWriteFileResult> reply) = 0;
};

class FSVolumeXattrHandler {
public:
  virtual ~FSVolumeXattrHandler() = default;
  virtual std::int64_t maximumXattrSizeInBits() const = 0;
  virtual bool xattrOperationsInhibited() const = 0;
  virtual void getXattr(FSFileName name, FSItemRef item, FSContext context,
                        FSResultHandler<FSGetXattrResult> reply) = 0;
  // `value` absent: none given (the delete policy needs none).
  virtual void setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                        FSContext context, FSResultHandler<FSSetXattrResult> reply) = 0;
  virtual void listXattrs(FSItemRef item, FSContext context, FSResultHandler<FSListXattrsResult> reply) = 0;
};

// Renaming the volume itself.
class FSVolumeRenameHandler {
public:
  virtual ~FSVolumeRenameHandler() = default;
  virtual bool isVolumeRenameInhibited() const = 0;
  virtual void setVolumeName(FSFileName name, FSContext context, FSResultHandler<FSVolumeRenameResult> reply) = 0;
};

class FSVolumePreallocateHandler {
public:
  virtual ~FSVolumePreallocateHandler() = default;
  virtual bool isPreallocateInhibited() const = 0;
  virtual void preallocateSpace(FSItemRef item, std::int64_t offset, std::int64_t length, FSPreallocateFlags flags,
                                FSContext context, FSResultHandler<FSPreallocateResult> reply) = 0;
};

class FSVolumeSeekRegionHandler {
public:
  virtual ~FSVolumeSeekRegionHandler() = default;
  virtual bool isSeekRegionInhibited() const = 0;
  virtual void seek(FSItemRef item, std::int64_t offset, FSSeekRegion region, FSContext context,
                    FSResultHandler<FSSeekRegionResult> reply) = 0;
};

// Giving up an item's resources while the host still holds the item.
class FSVolumeItemDeactivationHandler {
public:
  virtual ~FSVolumeItemDeactivationHandler() = default;
  virtual FSItemDeactivationOptions itemDeactivationPolicy() const = 0;
  virtual void deactivateItem(FSItemRef item, FSContext context, FSResultHandler<FSDeactivateItemResult> reply) = 0;
};

class FSVolumeAccessCheckHandler {
public:
  virtual ~FSVolumeAccessCheckHandler() = default;
  virtual bool isAccessCheckInhibited() const = 0;
  virtual void checkAccess(FSItemRef item, FSAccessMask access, FSContext context,
                           FSResultHandler<FSCheckAccessResult> reply) = 0;
};

}  // namespace quarn::fskit
