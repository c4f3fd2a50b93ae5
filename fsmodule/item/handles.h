#pragma once
// FUSE handles held by items: the one open file handle of a file item, the
// open directory handle of a directory item's enumeration, and the option
// sets taken from an open reply's flags. Part of item.h: include that.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/system/option_set.h"
#include "platform/fskit/values.h"

namespace quarn::fsmodule {

// An open FUSE handle. Never changes after it is made, so tasks may pass it
// around freely.
class Item::FileHandle {
public:
  // The per-handle bits of an open reply's flags (mask 0x5).
  struct Options : system::OptionSet<Options, std::uint32_t> {
    using OptionSet::OptionSet;
    static const Options directIO, nonSeekable;
    static constexpr std::uint32_t kMask = 0x5;
    static Options fromOpenFlags(std::uint32_t openFlags) { return Options(openFlags & kMask); }
  };

  FileHandle(std::uint64_t handle, std::uint32_t flags, fskit::FSVolumeOpenModes modes, Options options)
      : handle(handle), flags(flags), modes(modes), options(options) {}

  const std::uint64_t handle;              // fh of the open reply
  const std::uint32_t flags;               // the flags sent with the open; sent again on release
  const fskit::FSVolumeOpenModes modes;    // what the handle was opened for
  const Options options;
};
inline constexpr Item::FileHandle::Options Item::FileHandle::Options::directIO{0x1};     // FOPEN_DIRECT_IO
inline constexpr Item::FileHandle::Options Item::FileHandle::Options::nonSeekable{0x4};  // FOPEN_NONSEEKABLE

// What an open reply asks of the caches (mask 0xc0000002).
struct Item::CacheDirectives : system::OptionSet<CacheDirectives, std::uint32_t> {
  using OptionSet::OptionSet;
  static const CacheDirectives keepCache, purgeAttributes, purgeUBC;
  static constexpr std::uint32_t kMask = 0xc0000002;
  static CacheDirectives fromOpenFlags(std::uint32_t openFlags) { return CacheDirectives(openFlags & kMask); }
};
inline constexpr Item::CacheDirectives Item::CacheDirectives::keepCache{0x2};              // FOPEN_KEEP_CACHE
inline constexpr Item::CacheDirectives Item::CacheDirectives::purgeAttributes{0x40000000};  // FOPEN_PURGE_ATTR
inline constexpr Item::CacheDirectives Item::CacheDirectives::purgeUBC{0x80000000};        // FOPEN_PURGE_UBC

// Who holds a file item's one FUSE handle.
struct Item::FileHandleOwners : system::OptionSet<FileHandleOwners, std::uint8_t> {
  using OptionSet::OptionSet;
  static const FileHandleOwners itemOpen, dataAccess;
};
inline constexpr Item::FileHandleOwners Item::FileHandleOwners::itemOpen{0x1};
inline constexpr Item::FileHandleOwners Item::FileHandleOwners::dataAccess{0x2};

// A directory's open handle for enumeration. Whoever ends its life releases
// the directory handle first (under `lock` held for writing) and clears
// `fileHandle`; a handle destroyed with its directory handle still set logs
// "Enumeration file handle leaked".
class Item::EnumerationHandle {
public:
  EnumerationHandle(fskit::FSDirectoryVerifier verifier, std::shared_ptr<const FileHandle> fileHandle)
      : fileHandle(std::move(fileHandle)), verifier(verifier) {}
  ~EnumerationHandle();
  EnumerationHandle(const EnumerationHandle&) = delete;
  EnumerationHandle& operator=(const EnumerationHandle&) = delete;

  foundation::AsyncReadWriteLock lock;
  std::shared_ptr<const FileHandle> fileHandle;  // guarded by `lock`
  const fskit::FSDirectoryVerifier verifier;
};

}  // namespace quarn::fsmodule
