#pragma once
// The delegate of a user file system: the object that answers every
// operation on the volume, by volume path ("/" is the volume's root).
//
// Callbacks arrive on the framework's serving threads, several at a time
// (also for one path), until the volume is gone; none arrives after the
// unmount notification. A failure is a CallbackFailure; an exception thrown
// by a callback is logged and answered EIO. Methods that a delegate does
// not override answer ENOTSUP.
//
// An open or a create hands out a FileHandle (the file's userData); the
// framework gives it back unchanged in that file's later calls and lets go of
// it after releaseFileAtPath. Calls not made through an open file (a
// truncate by path, a lookup by path) get an empty handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usfs/attributes.h"
#include "platform/usfs/callback_result.h"

namespace quarn::usfs {

using FileHandle = std::shared_ptr<void>;

// Bits of moveItemAtPath's options.
enum MoveOptions : std::uint64_t {
  // Swap the two items; both exist afterwards.
  kMoveOptionExchange = 1,
  // Fail with EEXIST when the destination exists.
  kMoveOptionNoReplace = 2,
};

class KSUserFileSystemDelegate {
public:
  virtual ~KSUserFileSystemDelegate() = default;

  // Lifecycle: willMount before the volume is mounted; willUnmount once
  // before it goes, also when it is unmounted from outside.
  virtual void willMount() {}
  virtual void willUnmount() {}

  virtual CallbackResult<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path);
  virtual CallbackResult<AttributeDictionary> attributesOfItemAtPath(const std::string& path,
                                                                     const FileHandle& userData);
  // The item's attributes when the delegate holds them without asking any
  // peer, else nullopt (the default). Listings hand them to the kernel with
  // the names, so a program that lists a folder and then looks at each item
  // costs no lookup per item. Must answer at once, never block on a peer.
  virtual std::optional<AttributeDictionary> knownAttributesOfItemAtPath(const std::string& path);
  // Also carries size changes (kFileSize): a truncate by path has no handle.
  virtual CallbackResult<void> setAttributes(const AttributeDictionary& attributes, const std::string& path,
                                             const FileHandle& userData);
  virtual CallbackResult<AttributeDictionary> attributesOfFileSystemForPath(const std::string& path);
  virtual CallbackResult<void> createDirectoryAtPath(const std::string& path, const AttributeDictionary& attributes);
  // `mode`: the open flags (the access mode is mode & O_ACCMODE).
  virtual CallbackResult<FileHandle> openFileAtPath(const std::string& path, std::int32_t mode);
  virtual CallbackResult<FileHandle> createFileAtPath(const std::string& path, const AttributeDictionary& attributes,
                                                      std::int32_t flags);
  // The count of bytes read (at most buffer.size()), 0 at the end of the file.
  virtual CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const FileHandle& userData,
                                                      std::span<char> buffer, std::int64_t offset);
  virtual CallbackResult<std::int32_t> writeFileAtPath(const std::string& path, const FileHandle& userData,
                                                       std::span<const char> buffer, std::int64_t offset);
  // Makes what was written through the open file durable: called when a
  // program closes a descriptor of it (each close, before the release) and
  // when it asks for fsync, so that a failure reaches the program's close or
  // fsync. The default has nothing to do and succeeds.
  virtual CallbackResult<void> synchronizeFileAtPath(const std::string& path, const FileHandle& userData);
  virtual void releaseFileAtPath(const std::string& path, const FileHandle& userData);
  virtual CallbackResult<void> moveItemAtPath(const std::string& source, const std::string& destination,
                                              std::uint64_t options);
  virtual CallbackResult<void> exchangeDataOfItemAtPath(const std::string& path, const std::string& otherPath);
  virtual CallbackResult<void> removeDirectoryAtPath(const std::string& path);
  virtual CallbackResult<void> removeItemAtPath(const std::string& path);
  // The attribute's bytes; a failure without an error means "no such attribute".
  virtual CallbackResult<std::string> valueOfExtendedAttribute(const std::string& name, const std::string& path,
                                                               std::uint64_t position);
};

}  // namespace quarn::usfs
