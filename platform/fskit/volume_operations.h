#pragma once
// The older generation of the host's volume interfaces: one abstract class
// per protocol a volume object may adopt. Calls carry no caller context and
// reply with plain values; several properties may be set by the host.
//
// The host finds the protocols a loaded FSVolume adopts by casting it to
// these classes. Every call may come on any thread, several at a time; it
// returns at once and answers through its reply handler exactly once (see
// reply_handler.h). Items are the very FSItem objects the volume handed out
// earlier. Objects the host keeps looking at after the reply (a set-
// attributes request whose consumed marks it reads, a packer, a read
// buffer) travel as shared pointers the volume holds until it replies.
// Property accessors may be called on any thread at any time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/data.h"
#include "platform/fskit/directory_entry_packer.h"
#include "platform/fskit/file_data_buffer.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/item.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/reply_handler.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"

namespace quarn::fskit {

// The calls every volume has: its life, the name space and attributes.
class FSVolumeOperations {
public:
  virtual ~FSVolumeOperations() = default;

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
  virtual void setEnableOpenUnlinkEmulation(bool value) = 0;
  virtual FSMountOptions requestedMountOptions() const = 0;
  virtual void setRequestedMountOptions(FSMountOptions value) = 0;

  // ---- life --------------------------------------------------------------------
  // Replies with the root directory.
  virtual void activate(FSTaskOptions options, FSReplyHandler<FSItemRef> reply) = 0;
  virtual void deactivate(FSDeactivateOptions options, FSReplyHandler<> reply) = 0;
  virtual void mount(FSTaskOptions options, FSReplyHandler<> reply) = 0;
  virtual void unmount(FSCompletionHandler reply) = 0;
  virtual void synchronize(FSSyncFlags flags, FSReplyHandler<> reply) = 0;

  // ---- items -------------------------------------------------------------------
  virtual void getAttributes(FSItemGetAttributesRequest desired, FSItemRef item,
                             FSReplyHandler<std::optional<FSItemAttributes>> reply) = 0;
  // The volume marks in `request` the attributes it applied.
  virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, FSItemRef item,
                             FSReplyHandler<std::optional<FSItemAttributes>> reply) = 0;
  // Replies with the item found and the name as given.
  virtual void lookupItem(FSFileName name, FSItemRef directory,
                          FSReplyHandler<FSItemRef, std::optional<FSFileName>> reply) = 0;
  // The host holds the item no more.
  virtual void reclaimItem(FSItemRef item, FSReplyHandler<> reply) = 0;
  virtual void readSymbolicLink(FSItemRef item, FSReplyHandler<std::optional<FSFileName>> reply) = 0;
  virtual void createItem(FSFileName name, FSItemType type, FSItemRef directory,
                          std::shared_ptr<FSItemSetAttributesRequest> attributes,
                          FSReplyHandler<FSItemRef, std::optional<FSFileName>> reply) = 0;
  virtual void createSymbolicLink(FSFileName name, FSItemRef directory,
                                  std::shared_ptr<FSItemSetAttributesRequest> attributes, FSFileName contents,
                                  FSReplyHandler<FSItemRef, std::optional<FSFileName>> reply) = 0;
  // Replies with the new link's name.
  virtual void createLink(FSItemRef item, FSFileName name, FSItemRef directory,
                          FSReplyHandler<std::optional<FSFileName>> reply) = 0;
  virtual void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, FSReplyHandler<> reply) = 0;
  // `overItem` is the item known under the new name, or null. Replies with
  // the new name.
  virtual void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName newName,
                          FSItemRef destinationDirectory, FSItemRef overItem,
                          FSReplyHandler<std::optional<FSFileName>> reply) = 0;
  // Packs entries from `cookie` on into `packer` while the call runs; replies
  // with the verifier to continue with (0 on failure). `attributes` absent:
  // entries carry none.
  virtual void enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                                  std::optional<FSItemGetAttributesRequest> attributes,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer,
                                  FSReplyHandler<FSDirectoryVerifier> reply) = 0;
};

class FSVolumeOpenCloseOperations {
public:
  virtual ~FSVolumeOpenCloseOperations() = default;
  virtual bool isOpenCloseInhibited() const = 0;
  virtual void setOpenCloseInhibited(bool value) = 0;
  virtual void openItem(FSItemRef item, FSVolumeOpenModes modes, FSReplyHandler<> reply) = 0;
  // `keepingModes`: the modes that stay open after this close.
  virtual void closeItem(FSItemRef item, FSVolumeOpenModes keepingModes, FSReplyHandler<> reply) = 0;
};

class FSVolumeReadWriteOperations {
public:
  virtual ~FSVolumeReadWriteOperations() = default;
  // Fills `buffer` from its start; replies with the count read (0 on
  // failure). `buffer` holds at least `length` bytes.
  virtual void read(FSItemRef item, std::int64_t offset, std::int64_t length,
                    std::shared_ptr<FSMutableFileDataBuffer> buffer, FSReplyHandler<std::int64_t> reply) = 0;
  // Replies with the count written (0 on failure).
  virtual void write(FSData contents, FSItemRef item, std::int64_t offset, FSReplyHandler<std::int64_t> reply) = 0;
};

class FSVolumeXattrOperations {
public:
  virtual ~FSVolumeXattrOperations() = default;
  virtual std::int64_t maximumXattrSizeInBits() const = 0;
  virtual bool xattrOperationsInhibited() const = 0;
  virtual void setXattrOperationsInhibited(bool value) = 0;
  // Replies with the value's bytes.
  virtual void getXattr(FSFileName name, FSItemRef item, FSReplyHandler<std::optional<std::string>> reply) = 0;
  // `value` absent: none given (the delete policy needs none).
  virtual void setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                        FSReplyHandler<> reply) = 0;
  virtual void listXattrs(FSItemRef item, FSReplyHandler<std::optional<std::vector<FSFileName>>> reply) = 0;
};

// Renaming the volume itself.
class FSVolumeRenameOperations {
public:
  virtual ~FSVolumeRenameOperations() = default;
  virtual bool isVolumeRenameInhibited() const = 0;
  virtual void setVolumeRenameInhibited(bool value) = 0;
  // Replies with the name the volume now has.
  virtual void setVolumeName(FSFileName name, FSReplyHandler<std::optional<FSFileName>> reply) = 0;
};

class FSVolumePreallocateOperations {
public:
  virtual ~FSVolumePreallocateOperations() = default;
  virtual bool isPreallocateInhibited() const = 0;
  virtual void setPreallocateInhibited(bool value) = 0;
  // Replies with the count of bytes allocated (0 on failure).
  virtual void preallocateSpace(FSItemRef item, std::int64_t offset, std::int64_t length, FSPreallocateFlags flags,
                                FSReplyHandler<std::int64_t> reply) = 0;
};

// Giving up an item's resources while the host still holds the item.
class FSVolumeItemDeactivation {
public:
  virtual ~FSVolumeItemDeactivation() = default;
  virtual FSItemDeactivationOptions itemDeactivationPolicy() const = 0;
  virtual void deactivateItem(FSItemRef item, FSReplyHandler<> reply) = 0;
};

class FSVolumeAccessCheckOperations {
public:
  virtual ~FSVolumeAccessCheckOperations() = default;
  virtual bool isAccessCheckInhibited() const = 0;
  virtual void setAccessCheckInhibited(bool value) = 0;
  // Replies whether the access is allowed (false on failure).
  virtual void checkAccess(FSItemRef item, FSAccessMask access, FSReplyHandler<bool> reply) = 0;
};

}  // namespace quarn::fskit
