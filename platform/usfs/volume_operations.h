#pragma once
// The operations of a mounted volume, as the kernel asks for them, turned
// into delegate callbacks: the one place where requests become callbacks,
// shared by the kernel bridge and the in-process test driver.
//
// Results are values or positive errno values. A delegate failure without an
// error is EIO (ENODATA for an extended attribute); a POSIX code outside
// 1..511 (which the kernel would refuse) is EIO too; an exception thrown by
// the delegate is logged and answered EIO.
//
// Open files are numbered (FileId); the table keeps each file's handle and
// the path it was opened under, which stands in when the kernel no longer
// knows a path (the file was removed while open). close() refuses new
// requests, waits for the ones running, and releases the files still open,
// so the delegate gets every release and no call after close() returns.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/usfs/delegate.h"

namespace quarn::usfs {

template <class T>
using OperationResult = tl::expected<T, int>;

using FileId = std::uint64_t;

class VolumeOperations {
public:
  // Items belong to `owner`/`group`.
  VolumeOperations(std::shared_ptr<KSUserFileSystemDelegate> delegate, uid_t owner, gid_t group);

  void willMount();
  void willUnmount();

  OperationResult<struct stat> attributes(const std::string& path, std::optional<FileId> file);
  // What the delegate holds of the item without asking a peer; nullopt
  // also when it throws or the volume is closed.
  std::optional<struct stat> knownAttributes(const std::string& path);
  // The names in the folder, without "." and ".."; names that cannot be
  // entries ("", ".", "..", or with "/") are left out.
  OperationResult<std::vector<std::string>> directoryContents(const std::string& path);
  OperationResult<struct statvfs> fileSystemAttributes(const std::string& path);
  OperationResult<void> makeDirectory(const std::string& path, mode_t mode);
  // Without O_EXCL, a name that exists after all is opened instead.
  OperationResult<FileId> createFile(const std::string& path, mode_t mode, int flags);
  // With O_TRUNC the new file's handle carries the truncation to size 0.
  OperationResult<FileId> openFile(const std::string& path, int flags);
  // `path` empty: the path the file was opened under.
  OperationResult<std::size_t> read(const std::string& path, FileId file, std::span<char> buffer, off_t offset);
  OperationResult<std::size_t> write(const std::string& path, FileId file, std::span<const char> buffer,
                                     off_t offset);
  OperationResult<void> truncate(const std::string& path, off_t size, std::optional<FileId> file);
  // nullopt leaves a time as it is.
  OperationResult<void> setTimes(const std::string& path, std::optional<timespec> access,
                                 std::optional<timespec> modification, std::optional<FileId> file);
  OperationResult<void> setMode(const std::string& path, mode_t mode, std::optional<FileId> file);
  // (uid_t)-1 / (gid_t)-1 leave the owner or group as it is.
  OperationResult<void> setOwner(const std::string& path, uid_t owner, gid_t group, std::optional<FileId> file);
  // A close of one of the file's descriptors, or an fsync.
  OperationResult<void> synchronize(const std::string& path, FileId file);
  void release(const std::string& path, FileId file);
  // `flags`: Linux rename flags (RENAME_NOREPLACE, RENAME_EXCHANGE).
  OperationResult<void> rename(const std::string& from, const std::string& to, unsigned int flags);
  OperationResult<void> exchangeData(const std::string& path, const std::string& otherPath);
  OperationResult<void> removeFile(const std::string& path);
  OperationResult<void> removeDirectory(const std::string& path);
  OperationResult<std::string> extendedAttribute(const std::string& path, const std::string& name);

  void close();
  std::size_t openFileCount() const;

private:
  struct OpenFile {
    FileHandle userData;
    std::string path;
  };
  class Call;

  bool enter();
  void leave();
  std::shared_ptr<OpenFile> openFileFor(FileId file) const;
  FileHandle handleFor(std::optional<FileId> file) const;
  FileId remember(FileHandle userData, const std::string& path);
  OperationResult<void> applyAttributes(const AttributeDictionary& attributes, const std::string& path,
                                        std::optional<FileId> file);

  std::shared_ptr<KSUserFileSystemDelegate> delegate_;
  const uid_t owner_;
  const gid_t group_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::size_t running_ = 0;
  FileId nextFile_ = 1;
  std::map<FileId, std::shared_ptr<OpenFile>> openFiles_;
};

}  // namespace quarn::usfs
