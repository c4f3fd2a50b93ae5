#pragma once
// Item attributes in the kernel's terms: a stat record made from an item's
// attributes, the attributes a kernel SETATTR asks to change, and the
// attributes a new item is created with. The kernel's mode carries the
// file-type bits that the volume keeps apart, as the item type.

#include <sys/stat.h>

#include <cstdint>

#include "platform/fskit/item_attributes.h"
#include "platform/fskit/values.h"

namespace quarn::fskit::host {

// What a stat record needs of an item; the host asks volumes for these.
inline constexpr FSItemAttribute kStatAttributes{
    FSItemAttribute::type | FSItemAttribute::mode | FSItemAttribute::linkCount | FSItemAttribute::uid |
    FSItemAttribute::gid | FSItemAttribute::size | FSItemAttribute::allocSize | FSItemAttribute::fileID |
    FSItemAttribute::accessTime | FSItemAttribute::modifyTime | FSItemAttribute::changeTime |
    FSItemAttribute::deviceNumber};

// True when the attributes carry at least the type and the mode.
bool describesItem(const FSItemAttributes& attributes);

// The stat record of an item; `node` is the kernel's number for it, used as
// the inode number when the volume gives no file identifier.
struct stat statOf(const FSItemAttributes& attributes, std::uint64_t node);

// The kernel's file-type bits of an item type (0 for unknown).
mode_t fileTypeBits(FSItemType type);
// The item type of a kernel mode.
FSItemType itemTypeOfMode(mode_t mode);
// The type a directory entry announces (DT_REG, ...).
unsigned char directoryEntryType(FSItemType type);

// The kernel's SETATTR: `toSet` holds FUSE_SET_ATTR_* bits; times asked to
// be "now" take `now`.
FSItemSetAttributesRequest setAttributesRequest(const struct stat& values, int toSet, timespec now);

// An open's O_TRUNC: size 0, modified and changed `now`.
FSItemSetAttributesRequest truncationAtOpen(timespec now);

// The attributes a new item is made with: its permission bits, a device
// node's number and, as every new item belongs to its maker, the caller's
// user and group.
FSItemSetAttributesRequest creationAttributes(mode_t mode, std::uint32_t uid, std::uint32_t gid, dev_t device = 0);

}  // namespace quarn::fskit::host
