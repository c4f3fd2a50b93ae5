/*
 * Translates attributes both ways between FUSE records and the host's objects, keeping no state
 * between calls. For data coming from the file system, refresh copies a record into an attribute
 * object and uses the small type, inode, time and size converters on the way. For changes going to
 * it, toFUSE moves values from a request into a SETATTR body and marks them consumed in the
 * request itself, so a second pass over the same request adds nothing. Values that do not fit
 * their target are clamped or replaced by 0 or unknown; nothing here throws on them.
 */
#include "fsmodule/common/fuse_conversions.h"

#include <limits>

#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule {

using fskit::FSItemAttribute;
using fskit::FSItemAttributes;
using fskit::FSItemID;
using fskit::FSItemType;

// Only the type bits decide: 0100644 masks to 0100000 and gives file, and bits above the mask are
// ignored. A mode without type bits, such as 0644, gives unknown.
FSItemType FSItemTypeFromMode(std::uint32_t mode) {
  switch (mode & kModeTypeMask) {
    case 0010000: return FSItemType::fifo;
    case 0020000: return FSItemType::charDevice;
    case 0040000: return FSItemType::directory;
    case 0060000: return FSItemType::blockDevice;
    case 0100000: return FSItemType::file;
    case 0120000: return FSItemType::symlink;
    case 0140000: return FSItemType::socket;
    default: return FSItemType::unknown;
  }
}

FSItemType FSItemTypeFromFUSE(std::uint32_t direntType) {
  // DT_x << 12 is S_IFx for every type; larger values would lose bits.
  if (direntType > 0xf) return FSItemType::unknown;
  // For example 8 << 12 is 0100000, a regular file. Without the check above, 0x10008 would also
  // end as a regular file, because the mask drops its upper bit.
  return FSItemTypeFromMode(direntType << 12);
}

FSItemID FSItemIDFromInode(std::uint64_t inode) {
  // Returned early because moving 0 up by 2 would give the root's own identifier.
  if (inode == 0) return FSItemID{0};
  // The largest inode that passes is the maximum minus 2, which becomes the maximum. The next two
  // would wrap round to 0 and 1.
  if (inode > std::numeric_limits<std::uint64_t>::max() - 2) {
    fsModuleLog().error("The inode %llu cannot be represented by FSKit", inode);
    return FSItemID{0};
  }
  return FSItemID{inode + 2};
}

namespace {

// Negative values pass through, and nanoseconds outside one second are not carried into the
// seconds.
timespec time(std::int64_t seconds, std::int32_t nanoseconds) {
  return timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
}

// blocks × 512, or the largest value when that does not fit.
std::uint64_t allocationSize(std::uint64_t blocks) {
  // The limit is 2^55 - 1 blocks; one more would multiply to 2^64 and wrap to 0.
  constexpr std::uint64_t kMaxBlocks = std::numeric_limits<std::uint64_t>::max() / 512;
  return blocks > kMaxBlocks ? std::numeric_limits<std::uint64_t>::max() : blocks * 512;
}

// A nanosecond value that fits the 32-bit SETATTR fields.
std::int32_t nanoseconds32(long nanoseconds) {
  // Clamped because a plain cast would keep only the low 32 bits: 5000000000 would turn into
  // 705032704.
  if (nanoseconds > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (nanoseconds < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(nanoseconds);
}

}  // namespace

// A desired attribute for which the record has no field, such as parentID or backupTime, is passed
// over silently and keeps its earlier value and validity.
void refresh(FSItemAttributes& attributes, FSItemAttribute desired, NodeIdentifier node,
             const fuse::fuse_attr& record) {
  if (desired.contains(FSItemAttribute::uid)) attributes.setUid(record.uid);
  if (desired.contains(FSItemAttribute::gid)) attributes.setGid(record.gid);
  // Only the type bits are removed, so any higher bits stay: 0100644 becomes 0644.
  if (desired.contains(FSItemAttribute::mode)) attributes.setMode(record.mode & ~kModeTypeMask);
  if (desired.contains(FSItemAttribute::type)) attributes.setType(FSItemTypeFromMode(record.mode));
  if (desired.contains(FSItemAttribute::linkCount)) attributes.setLinkCount(record.nlink);
  if (desired.contains(FSItemAttribute::flags)) attributes.setFlags(record.flags);
  if (desired.contains(FSItemAttribute::size)) attributes.setSize(record.size);
  if (desired.contains(FSItemAttribute::allocSize)) attributes.setAllocSize(allocationSize(record.blocks));
  // The node decides what the root is, not the inode: the root may report inode 999 and still gets
  // the fixed ID, while inode 1 of another node becomes 3.
  if (desired.contains(FSItemAttribute::fileID)) {
    attributes.setFileID(node.isRoot() ? FSItemID::rootDirectory : FSItemIDFromInode(record.ino));
  }
  if (desired.contains(FSItemAttribute::modifyTime)) attributes.setModifyTime(time(record.mtime, record.mtimensec));
  // In the record ctime is the change time and crtime the birth time; the names are easily
  // swapped.
  if (desired.contains(FSItemAttribute::changeTime)) attributes.setChangeTime(time(record.ctime, record.ctimensec));
  if (desired.contains(FSItemAttribute::accessTime)) attributes.setAccessTime(time(record.atime, record.atimensec));
  if (desired.contains(FSItemAttribute::birthTime)) attributes.setBirthTime(time(record.crtime, record.crtimensec));
  // Only a device node has a device number.
  if (desired.contains(FSItemAttribute::deviceNumber)) {
    // Taken from the record rather than from `attributes`, whose type may be stale or unset when
    // it is not desired.
    const FSItemType type = FSItemTypeFromMode(record.mode);
    const bool device = type == FSItemType::charDevice || type == FSItemType::blockDevice;
    attributes.setDeviceNumber(device ? record.rdev : 0);
  }
}

FSItemAttributes snapshot(const FSItemAttributes& source, FSItemAttribute wanted) {
  // This order is also the order of the log lines, which the tests compare. An attribute missing
  // from the list would be neither copied nor logged.
  static constexpr FSItemAttribute kOrder[] = {
      FSItemAttribute::type,       FSItemAttribute::mode,       FSItemAttribute::linkCount,
      FSItemAttribute::uid,        FSItemAttribute::gid,        FSItemAttribute::flags,
      FSItemAttribute::size,       FSItemAttribute::allocSize,  FSItemAttribute::fileID,
      FSItemAttribute::parentID,   FSItemAttribute::accessTime, FSItemAttribute::modifyTime,
      FSItemAttribute::changeTime, FSItemAttribute::birthTime,  FSItemAttribute::backupTime,
      FSItemAttribute::addedTime,  FSItemAttribute::supportsLimitedXAttrs,
      FSItemAttribute::inhibitKernelOffloadedIO, FSItemAttribute::deviceNumber};
  FSItemAttributes copy;
  for (FSItemAttribute attribute : kOrder) {
    if (!wanted.contains(attribute)) continue;
    if (source.isValid(attribute)) {
      copy.copyAttribute(attribute, source);
    } else {
      fsModuleLog().info("Invalid attribute requested for snapshot: %s", fskit::describe(attribute));
    }
  }
  return copy;
}

void toFUSE(fskit::FSItemSetAttributesRequest& request, fuse::fuse_setattr_in& body) {
  // The single gate for every attribute below. Valid bits are added with |=, so bits the caller
  // has already set in the body survive.
  auto take = [&](FSItemAttribute attribute, std::uint32_t validBit, auto&& write) {
    // Skipping consumed attributes lets a caller apply one by another route first and keep it out
    // of the SETATTR.
    if (!request.isValid(attribute) || request.wasAttributeConsumed(attribute)) return;
    request.consumedAttributes.insert(attribute);
    write();
    body.valid |= validBit;
  };
  auto setTime = [](std::int64_t& seconds, std::int32_t& nanoseconds, timespec value) {
    seconds = value.tv_sec;
    nanoseconds = nanoseconds32(value.tv_nsec);
  };
  take(FSItemAttribute::uid, fuse::FATTR_UID, [&] { body.uid = request.uid(); });
  take(FSItemAttribute::gid, fuse::FATTR_GID, [&] { body.gid = request.gid(); });
  // Passed as given, type bits included, unlike in refresh.
  take(FSItemAttribute::mode, fuse::FATTR_MODE, [&] { body.mode = request.mode(); });
  take(FSItemAttribute::flags, fuse::FATTR_FLAGS, [&] { body.flags = request.flags(); });
  take(FSItemAttribute::size, fuse::FATTR_SIZE, [&] { body.size = request.size(); });
  take(FSItemAttribute::accessTime, fuse::FATTR_ATIME,
       [&] { setTime(body.atime, body.atimensec, request.accessTime()); });
  take(FSItemAttribute::modifyTime, fuse::FATTR_MTIME,
       [&] { setTime(body.mtime, body.mtimensec, request.modifyTime()); });
  // The change time goes to the chgtime fields here, although refresh reads it from ctime.
  take(FSItemAttribute::changeTime, fuse::FATTR_CHGTIME,
       [&] { setTime(body.chgtime, body.chgtimensec, request.changeTime()); });
  take(FSItemAttribute::birthTime, fuse::FATTR_CRTIME,
       [&] { setTime(body.crtime, body.crtimensec, request.birthTime()); });
  take(FSItemAttribute::backupTime, fuse::FATTR_BKUPTIME,
       [&] { setTime(body.bkuptime, body.bkuptimensec, request.backupTime()); });
}

}  // namespace quarn::fsmodule
