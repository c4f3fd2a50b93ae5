#pragma once
// Conversions between the host's attribute vocabulary and the FUSE
// protocol's: attribute records, set-attribute requests, file modes,
// directory-entry types and inode numbers. None of them sends a request or
// takes a lock.

#include <cstdint>

#include "fsmodule/channel/fuse_records.h"
#include "fsmodule/common/node_identifier.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/values.h"

namespace quarn::fsmodule {

// POSIX file-type bits of a mode.
inline constexpr std::uint32_t kModeTypeMask = 0170000;  // S_IFMT

// The item type of a mode's file-type bits; unknown for anything else.
fskit::FSItemType FSItemTypeFromMode(std::uint32_t mode);
// The item type of a FUSE directory-entry type (DT_REG 8 and so on).
fskit::FSItemType FSItemTypeFromFUSE(std::uint32_t direntType);
// The host's identifier of an inode: 0 stays 0, every other inode is moved up
// by 2 (1 and 2 are the root's parent and the root). The two largest inodes
// cannot be moved and give 0, with a log line.
fskit::FSItemID FSItemIDFromInode(std::uint64_t inode);

// Writes the `desired` attributes of the record into `attributes`; other
// attributes stay as they are. The root's file ID is always 2.
void refresh(fskit::FSItemAttributes& attributes, fskit::FSItemAttribute desired, NodeIdentifier node,
             const fuse::fuse_attr& record);

// A new object holding only the `wanted` attributes that `source` holds; a
// wanted one that `source` lacks is logged and left out.
fskit::FSItemAttributes snapshot(const fskit::FSItemAttributes& source, fskit::FSItemAttribute wanted);

// Fills a SETATTR body (zeroed by the caller) from the valid, not yet
// consumed attributes of the request and marks each one it uses consumed.
void toFUSE(fskit::FSItemSetAttributesRequest& request, fuse::fuse_setattr_in& body);

// The attributes a SETATTR can apply.
inline constexpr fskit::FSItemAttribute kSettableAttributes{
    fskit::FSItemAttribute::uid, fskit::FSItemAttribute::gid, fskit::FSItemAttribute::mode,
    fskit::FSItemAttribute::flags, fskit::FSItemAttribute::size, fskit::FSItemAttribute::accessTime,
    fskit::FSItemAttribute::modifyTime, fskit::FSItemAttribute::changeTime, fskit::FSItemAttribute::birthTime,
    fskit::FSItemAttribute::backupTime};

}  // namespace quarn::fsmodule
