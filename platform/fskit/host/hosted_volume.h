#pragma once
// What the host asks of a loaded volume, in one form whatever interface
// generation the module's volume object speaks. Each generation has a
// binding (sequoia_binding.h, golden_gate_binding.h) that turns these calls
// into the volume object's own calls and its replies back into these.
//
// Every call is asynchronous: it returns at once and its completion runs
// exactly once, later or at once, on any thread, with the value or an errno.
// What a call is lent (a packer, a buffer) it holds until its completion
// has run.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/fskit/data.h"
#include "platform/fskit/directory_entry_packer.h"
#include "platform/fskit/file_data_buffer.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/item.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"

namespace quarn::fskit::host {

// A value, or the errno of the failure.
template <class T>
using Outcome = tl::expected<T, int>;
template <class T>
using Completion = std::function<void(Outcome<T>)>;
struct Done {};

// Who made a kernel request: handed to the volume as its call's context.
struct Caller {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  pid_t pid = 0;
};

// An item a call handed out, with the attributes it came with (possibly
// none: some generations give an item without attributes).
struct HandedItem {
  FSItemRef item;
  FSItemAttributes attributes;
};

class HostedVolume {
public:
  virtual ~HostedVolume() = default;

  // ---- life ---------------------------------------------------------------
  virtual void activate(Completion<FSItemRef> done) = 0;
  virtual void mount(Completion<Done> done) = 0;
  virtual void unmount(Completion<Done> done) = 0;
  virtual void deactivate(Completion<Done> done) = 0;
  virtual FSStatFSResult volumeStatistics() = 0;
  virtual void synchronize(FSSyncFlags flags, Completion<Done> done) = 0;

  // ---- items ----------------------------------------------------------------
  virtual void lookup(FSItemRef directory, FSFileName name, Caller caller, Completion<HandedItem> done) = 0;
  // The host no longer refers to the item: the volume gives back what it
  // holds for it.
  virtual void reclaim(FSItemRef item, Completion<Done> done) = 0;
  virtual void attributes(FSItemRef item, Caller caller, Completion<FSItemAttributes> done) = 0;
  virtual void setAttributes(FSItemSetAttributesRequest request, FSItemRef item, Caller caller,
                             Completion<FSItemAttributes> done) = 0;
  virtual void readSymbolicLink(FSItemRef item, Caller caller, Completion<FSFileName> done) = 0;
  virtual void createItem(FSFileName name, FSItemType type, FSItemRef directory, FSItemSetAttributesRequest attributes,
                          Caller caller, Completion<HandedItem> done) = 0;
  virtual void createSymbolicLink(FSFileName name, FSItemRef directory, FSItemSetAttributesRequest attributes,
                                  FSFileName contents, Caller caller, Completion<HandedItem> done) = 0;
  virtual void createLink(FSItemRef item, FSFileName name, FSItemRef directory, Caller caller,
                          Completion<Done> done) = 0;
  virtual void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, Caller caller,
                          Completion<Done> done) = 0;
  // `overItem` is the item the new name names now, or null.
  virtual void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName destinationName,
                          FSItemRef destinationDirectory, FSItemRef overItem, Caller caller,
                          Completion<Done> done) = 0;
  virtual void enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer, Caller caller,
                                  Completion<FSDirectoryVerifier> done) = 0;

  // ---- contents ---------------------------------------------------------------
  virtual void open(FSItemRef item, FSVolumeOpenModes modes, Caller caller, Completion<Done> done) = 0;
  // `keeping`: the modes the host still holds the item open in.
  virtual void close(FSItemRef item, FSVolumeOpenModes keeping, Caller caller, Completion<Done> done) = 0;
  virtual void read(FSItemRef item, std::uint64_t offset, std::size_t length,
                    std::shared_ptr<FSMutableFileDataBuffer> buffer, Completion<std::size_t> done) = 0;
  virtual void write(FSData contents, FSItemRef item, std::uint64_t offset, Completion<std::size_t> done) = 0;

  // ---- extended attributes and access -----------------------------------------
  virtual void xattr(FSFileName name, FSItemRef item, Caller caller, Completion<std::string> done) = 0;
  // `value` is none for the delete policy.
  virtual void setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                        Caller caller, Completion<Done> done) = 0;
  virtual void xattrs(FSItemRef item, Caller caller, Completion<std::vector<FSFileName>> done) = 0;
  virtual void checkAccess(FSItemRef item, FSAccessMask access, Caller caller, Completion<bool> done) = 0;
};

}  // namespace quarn::fskit::host
