#pragma once
// Attribute dictionaries of the delegate as the kernel's stat and statvfs
// records, and the times of a utimens call as a dictionary.
//
// Item dictionary: kFileType (regular when absent), kFileSize (a number or
// its decimal text), kFilePosixPermissions (the low twelve bits are used),
// kFileModificationDate (mtime), kFileAccessDateKey (atime, else mtime),
// kFileChangeDateKey (ctime, else mtime). A size that is negative or not a
// number makes the whole answer unusable (EIO): the kernel must never see
// a size the delegate did not mean.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <tl/expected.hpp>

#include "platform/usfs/attributes.h"

namespace quarn::usfs {

// The item belongs to `owner`/`group`, the user who serves the volume.
tl::expected<struct stat, int> statFromAttributes(const AttributeDictionary& attributes, uid_t owner, gid_t group);

// Sizes in kFileSystemSize/kFileSystemFreeSize (bytes), node counts in
// kFileSystemNodes/kFileSystemFreeNodes, name length in
// kVolumeMaxFilenameLengthKey (255 when absent). Missing sizes count 0.
struct statvfs statvfsFromAttributes(const AttributeDictionary& attributes);

Date dateFromTimespec(const timespec& time);

}  // namespace quarn::usfs
