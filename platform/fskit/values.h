#pragma once
// The plain values that file-system modules exchange with the FSKit host:
// item types and identifiers, attribute bits, directory cookies and
// verifiers, open modes, access masks, extended-attribute policies and the
// option sets of the volume calls.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/option_set.h"

namespace quarn::fskit {

using system::OptionSet;

enum class FSItemType : std::int64_t {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
  fifo = 4,
  charDevice = 5,
  blockDevice = 6,
  socket = 7,
};
std::string_view describe(FSItemType type);  // "file", "directory", ... "unknown"

// The identifier under which the host knows an item (its file ID).
struct FSItemID {
  std::uint64_t rawValue = 0;

  static const FSItemID invalid;        // 0
  static const FSItemID parentOfRoot;   // 1
  static const FSItemID rootDirectory;  // 2

  friend constexpr auto operator<=>(FSItemID, FSItemID) = default;
};
inline constexpr FSItemID FSItemID::invalid{0};
inline constexpr FSItemID FSItemID::parentOfRoot{1};
inline constexpr FSItemID FSItemID::rootDirectory{2};

// One bit per item attribute; a value of this type is a set of them.
struct FSItemAttribute : OptionSet<FSItemAttribute, std::uint64_t> {
  using OptionSet::OptionSet;
  static const FSItemAttribute type, mode, linkCount, uid, gid, flags, size, allocSize, fileID, parentID,
      accessTime, modifyTime, changeTime, birthTime, backupTime, addedTime, supportsLimitedXAttrs,
      inhibitKernelOffloadedIO, deviceNumber;
  static const FSItemAttribute all;  // the nineteen bits above, 0x7ffff
};
inline constexpr FSItemAttribute FSItemAttribute::type{0x1};
inline constexpr FSItemAttribute FSItemAttribute::mode{0x2};
inline constexpr FSItemAttribute FSItemAttribute::linkCount{0x4};
inline constexpr FSItemAttribute FSItemAttribute::uid{0x8};
inline constexpr FSItemAttribute FSItemAttribute::gid{0x10};
inline constexpr FSItemAttribute FSItemAttribute::flags{0x20};
inline constexpr FSItemAttribute FSItemAttribute::size{0x40};
inline constexpr FSItemAttribute FSItemAttribute::allocSize{0x80};
inline constexpr FSItemAttribute FSItemAttribute::fileID{0x100};
inline constexpr FSItemAttribute FSItemAttribute::parentID{0x200};
inline constexpr FSItemAttribute FSItemAttribute::accessTime{0x400};
inline constexpr FSItemAttribute FSItemAttribute::modifyTime{0x800};
inline constexpr FSItemAttribute FSItemAttribute::changeTime{0x1000};
inline constexpr FSItemAttribute FSItemAttribute::birthTime{0x2000};
inline constexpr FSItemAttribute FSItemAttribute::backupTime{0x4000};
inline constexpr FSItemAttribute FSItemAttribute::addedTime{0x8000};
inline constexpr FSItemAttribute FSItemAttribute::supportsLimitedXAttrs{0x10000};
inline constexpr FSItemAttribute FSItemAttribute::inhibitKernelOffloadedIO{0x20000};
// The device a character or block device node stands for, in the FUSE
// protocol's 32-bit encoding (the kernel's and the C library's for every
// number that fits it).
inline constexpr FSItemAttribute FSItemAttribute::deviceNumber{0x40000};
inline constexpr FSItemAttribute FSItemAttribute::all{0x7ffff};

// The name of a single attribute bit ("backupTime"); a set of several bits
// or an unknown bit reads "FSItemAttribute(rawValue: N)".
std::string describe(FSItemAttribute attribute);

// Directory enumeration positions. Both start at 0.
using FSDirectoryCookie = std::uint64_t;
using FSDirectoryVerifier = std::uint64_t;
inline constexpr FSDirectoryCookie FSDirectoryCookieInitial = 0;
inline constexpr FSDirectoryVerifier FSDirectoryVerifierInitial = 0;

// The access a caller asks for in an access check.
struct FSAccessMask : OptionSet<FSAccessMask, std::uint32_t> {
  using OptionSet::OptionSet;
  static const FSAccessMask readData, listDirectory, writeData, addFile, execute, search, deleteItem,
      appendData, addSubdirectory, deleteChild, readAttributes, writeAttributes, readXattr, writeXattr,
      readSecurity, writeSecurity, takeOwnership;
};
inline constexpr FSAccessMask FSAccessMask::readData{0x2};
inline constexpr FSAccessMask FSAccessMask::listDirectory{0x2};
inline constexpr FSAccessMask FSAccessMask::writeData{0x4};
inline constexpr FSAccessMask FSAccessMask::addFile{0x4};
inline constexpr FSAccessMask FSAccessMask::execute{0x8};
inline constexpr FSAccessMask FSAccessMask::search{0x8};
inline constexpr FSAccessMask FSAccessMask::deleteItem{0x10};
inline constexpr FSAccessMask FSAccessMask::appendData{0x20};
inline constexpr FSAccessMask FSAccessMask::addSubdirectory{0x20};
inline constexpr FSAccessMask FSAccessMask::deleteChild{0x40};
inline constexpr FSAccessMask FSAccessMask::readAttributes{0x80};
inline constexpr FSAccessMask FSAccessMask::writeAttributes{0x100};
inline constexpr FSAccessMask FSAccessMask::readXattr{0x200};
inline constexpr FSAccessMask FSAccessMask::writeXattr{0x400};
inline constexpr FSAccessMask FSAccessMask::readSecurity{0x800};
inline constexpr FSAccessMask FSAccessMask::writeSecurity{0x1000};
inline constexpr FSAccessMask FSAccessMask::takeOwnership{0x2000};

// The modes in which the host opens an item.
struct FSVolumeOpenModes : OptionSet<FSVolumeOpenModes, std::uint32_t> {
  using OptionSet::OptionSet;
  static const FSVolumeOpenModes read, write;
};
inline constexpr FSVolumeOpenModes FSVolumeOpenModes::read{0x1};
inline constexpr FSVolumeOpenModes FSVolumeOpenModes::write{0x2};

// How setting an extended attribute treats an existing one.
enum class FSSetXattrPolicy : std::uint32_t {
  alwaysSet = 0,
  mustCreate = 1,
  mustReplace = 2,
  deleteXattr = 3,  // "delete" in the host's vocabulary
};

struct FSSyncFlags : OptionSet<FSSyncFlags, std::uint32_t> {
  using OptionSet::OptionSet;
  static const FSSyncFlags wait, noWait, dWait;
};
inline constexpr FSSyncFlags FSSyncFlags::wait{0x1};
inline constexpr FSSyncFlags FSSyncFlags::noWait{0x2};
inline constexpr FSSyncFlags FSSyncFlags::dWait{0x4};

struct FSDeactivateOptions : OptionSet<FSDeactivateOptions, std::uint64_t> {
  using OptionSet::OptionSet;
  static const FSDeactivateOptions force;
};
inline constexpr FSDeactivateOptions FSDeactivateOptions::force{0x1};

struct FSMountOptions : OptionSet<FSMountOptions, std::uint64_t> {
  using OptionSet::OptionSet;
  static const FSMountOptions readOnly;
};
inline constexpr FSMountOptions FSMountOptions::readOnly{0x1};

// When the host deactivates items; a volume that wants every chance to
// close handles answers with every bit set.
struct FSItemDeactivationOptions : OptionSet<FSItemDeactivationOptions, std::uint64_t> {
  using OptionSet::OptionSet;
  static const FSItemDeactivationOptions never, always, forRemovedItems, forPreallocatedItems;
};
inline constexpr FSItemDeactivationOptions FSItemDeactivationOptions::never{0};
inline constexpr FSItemDeactivationOptions FSItemDeactivationOptions::always{~std::uint64_t(0)};
inline constexpr FSItemDeactivationOptions FSItemDeactivationOptions::forRemovedItems{0x1};
inline constexpr FSItemDeactivationOptions FSItemDeactivationOptions::forPreallocatedItems{0x2};

// How preallocating space treats the range asked for.
struct FSPreallocateFlags : OptionSet<FSPreallocateFlags, std::uint32_t> {
  using OptionSet::OptionSet;
  static const FSPreallocateFlags contiguous, all, persist, fromEOF;
};
inline constexpr FSPreallocateFlags FSPreallocateFlags::contiguous{0x2};
inline constexpr FSPreallocateFlags FSPreallocateFlags::all{0x4};
inline constexpr FSPreallocateFlags FSPreallocateFlags::persist{0x8};
inline constexpr FSPreallocateFlags FSPreallocateFlags::fromEOF{0x10};

// What a seek within an item looks for from its offset on.
enum class FSSeekRegion : std::int64_t { data = 0, hole = 1 };

// The data-cache behaviour the host asks for when it opens an item.
enum class FSDataCacheMode : std::int64_t { none = 0, readOnly = 1, readWrite = 2 };

// The options of probing, loading and activating.
struct FSTaskOptions {
  std::vector<std::string> taskOptions;
};

}  // namespace quarn::fskit
