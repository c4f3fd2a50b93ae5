// Translates between volume attributes and the kernel's numbers with functions that keep no state.
// Going out, statOf() joins the item type and the permission bits into one mode; coming in,
// itemTypeOfMode() takes the type from a mode, and the request builders take the rest, setting
// just the fields that apply. FUSE_USE_VERSION must be defined before libfuse's header is
// included, because it selects the API.
#define FUSE_USE_VERSION 314
#include "platform/fskit/host/kernel_attributes.h"

#include <dirent.h>
#include <fuse3/fuse_lowlevel.h>

namespace quarn::fskit::host {

// These two are required because statOf() builds st_mode from both without testing that they are
// valid.
bool describesItem(const FSItemAttributes& attributes) {
  return attributes.isValid(FSItemAttribute::type) && attributes.isValid(FSItemAttribute::mode);
}

mode_t fileTypeBits(FSItemType type) {
  switch (type) {
    case FSItemType::file: return S_IFREG;
    case FSItemType::directory: return S_IFDIR;
    case FSItemType::symlink: return S_IFLNK;
    case FSItemType::fifo: return S_IFIFO;
    case FSItemType::charDevice: return S_IFCHR;
    case FSItemType::blockDevice: return S_IFBLK;
    case FSItemType::socket: return S_IFSOCK;
    case FSItemType::unknown: break;
  }
  return 0;
}

FSItemType itemTypeOfMode(mode_t mode) {
  // The type is a number within the mask, not a flag: S_IFSOCK contains the bit of S_IFREG, so the
  // whole field is compared. 0100644 leaves 0100000, a file.
  switch (mode & S_IFMT) {
    case S_IFREG: return FSItemType::file;
    case S_IFDIR: return FSItemType::directory;
    case S_IFLNK: return FSItemType::symlink;
    case S_IFIFO: return FSItemType::fifo;
    case S_IFCHR: return FSItemType::charDevice;
    case S_IFBLK: return FSItemType::blockDevice;
    case S_IFSOCK: return FSItemType::socket;
    default: return FSItemType::unknown;
  }
}

unsigned char directoryEntryType(FSItemType type) {
  switch (type) {
    case FSItemType::file: return DT_REG;
    case FSItemType::directory: return DT_DIR;
    case FSItemType::symlink: return DT_LNK;
    case FSItemType::fifo: return DT_FIFO;
    case FSItemType::charDevice: return DT_CHR;
    case FSItemType::blockDevice: return DT_BLK;
    case FSItemType::socket: return DT_SOCK;
    case FSItemType::unknown: break;
  }
  // DT_UNKNOWN tells a directory reader to stat the entry if it needs the type.
  return DT_UNKNOWN;
}

struct stat statOf(const FSItemAttributes& attributes, std::uint64_t node) {
  struct stat st {};
  // A volume that cannot tell an item's number (the invalid ID) would give
  // every such item the same one, and tools that walk trees would see loops:
  // the item's own node number is distinct.
  const bool numbered = attributes.isValid(FSItemAttribute::fileID) && attributes.fileID() != FSItemID::invalid;
  st.st_ino = numbered ? attributes.fileID().rawValue : node;
  // The mask keeps set-user-ID, set-group-ID and sticky, but no stray type bits: a file with mode
  // 0644 gives 0100644.
  st.st_mode = fileTypeBits(attributes.type()) | (attributes.mode() & 07777);
  // A count of 0 would read as a file already unlinked, so an untold count becomes 1.
  st.st_nlink = attributes.isValid(FSItemAttribute::linkCount) ? attributes.linkCount() : 1;
  st.st_uid = attributes.uid();
  st.st_gid = attributes.gid();
  st.st_size = static_cast<off_t>(attributes.size());
  st.st_blksize = 4096;
  // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 4097 bytes allocated
  // give 9, and 0 give 0.
  st.st_blocks = static_cast<blkcnt_t>((attributes.allocSize() + 511) / 512);
  st.st_atim = attributes.accessTime();
  st.st_mtim = attributes.modifyTime();
  st.st_ctim = attributes.changeTime();
  if (attributes.isValid(FSItemAttribute::deviceNumber)) st.st_rdev = attributes.deviceNumber();
  return st;
}

FSItemSetAttributesRequest setAttributesRequest(const struct stat& values, int toSet, timespec now) {
  FSItemSetAttributesRequest request;
  if (toSet & FUSE_SET_ATTR_MODE) request.setMode(values.st_mode & 07777);
  if (toSet & FUSE_SET_ATTR_UID) request.setUid(values.st_uid);
  if (toSet & FUSE_SET_ATTR_GID) request.setGid(values.st_gid);
  if (toSet & FUSE_SET_ATTR_SIZE) request.setSize(static_cast<std::uint64_t>(values.st_size));
  // The NOW bit is tested first because it can come together with the plain one, and the record's
  // own time must not win then.
  if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
    request.setAccessTime(now);
  } else if (toSet & FUSE_SET_ATTR_ATIME) {
    request.setAccessTime(values.st_atim);
  }
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
    request.setModifyTime(now);
  } else if (toSet & FUSE_SET_ATTR_MTIME) {
    request.setModifyTime(values.st_mtim);
  }
  if (toSet & FUSE_SET_ATTR_CTIME) request.setChangeTime(values.st_ctim);
  return request;
}

// Needed because opInit() asks for atomic O_TRUNC, with which the kernel leaves the truncation to
// the open and sends no SETATTR for it.
FSItemSetAttributesRequest truncationAtOpen(timespec now) {
  FSItemSetAttributesRequest request;
  request.setSize(0);
  request.setModifyTime(now);
  request.setChangeTime(now);
  return request;
}

FSItemSetAttributesRequest creationAttributes(mode_t mode, std::uint32_t uid, std::uint32_t gid, dev_t device) {
  FSItemSetAttributesRequest request;
  request.setMode(mode & 07777);
  request.setUid(uid);
  request.setGid(gid);
  // Other types have no device number, so the field stays unset for them even if the caller passed
  // one.
  if (S_ISCHR(mode) || S_ISBLK(mode)) request.setDeviceNumber(static_cast<std::uint32_t>(device));
  return request;
}

}  // namespace quarn::fskit::host
