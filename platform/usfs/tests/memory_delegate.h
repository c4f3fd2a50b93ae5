#pragma once
// A small delegate that keeps a volume in memory: folders and files by
// path, with POSIX results for every callback (moves with both options, a
// removal of a full folder refused, a move of a folder carrying its items).
// It records the lifecycle and the size changes it hears, with the handle
// each came with, so tests can see which open a truncation belonged to.
// Thread-safe; tests derive from it to make a callback slow or faulty.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usfs/delegate.h"

namespace quarn::usfs::testing {

class MemoryDelegate : public KSUserFileSystemDelegate {
public:
  MemoryDelegate();

  // Test set-up and inspection.
  void addFile(const std::string& path, std::string content);
  void addDirectory(const std::string& path);
  std::optional<std::string> contentOf(const std::string& path) const;
  bool exists(const std::string& path) const;
  std::vector<std::string> events() const;
  void record(std::string event);
  // The number handed out as the handle of the n-th open or create (1, 2, ...).
  static std::string handleName(const FileHandle& handle);

  void willMount() override;
  void willUnmount() override;
  CallbackResult<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path) override;
  CallbackResult<AttributeDictionary> attributesOfItemAtPath(const std::string& path,
                                                             const FileHandle& userData) override;
  CallbackResult<void> setAttributes(const AttributeDictionary& attributes, const std::string& path,
                                     const FileHandle& userData) override;
  CallbackResult<AttributeDictionary> attributesOfFileSystemForPath(const std::string& path) override;
  CallbackResult<void> createDirectoryAtPath(const std::string& path, const AttributeDictionary& attributes) override;
  CallbackResult<FileHandle> openFileAtPath(const std::string& path, std::int32_t mode) override;
  CallbackResult<FileHandle> createFileAtPath(const std::string& path, const AttributeDictionary& attributes,
                                              std::int32_t flags) override;
  CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const FileHandle& userData,
                                              std::span<char> buffer, std::int64_t offset) override;
  CallbackResult<std::int32_t> writeFileAtPath(const std::string& path, const FileHandle& userData,
                                               std::span<const char> buffer, std::int64_t offset) override;
  void releaseFileAtPath(const std::string& path, const FileHandle& userData) override;
  CallbackResult<void> moveItemAtPath(const std::string& source, const std::string& destination,
                                      std::uint64_t options) override;
  CallbackResult<void> exchangeDataOfItemAtPath(const std::string& path, const std::string& otherPath) override;
  CallbackResult<void> removeDirectoryAtPath(const std::string& path) override;
  CallbackResult<void> removeItemAtPath(const std::string& path) override;
  CallbackResult<std::string> valueOfExtendedAttribute(const std::string& name, const std::string& path,
                                                       std::uint64_t position) override;

private:
  struct Item {
    bool directory = false;
    std::string content;
    std::int64_t permissions = 0644;
    Date modified;
  };

  static std::string parentOf(const std::string& path);
  bool isEmptyDirectory(const std::string& path) const;
  void moveTree(const std::string& from, const std::string& to);
  FileHandle newHandle();

  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
  std::vector<std::string> events_;
  int handles_ = 0;
};

}  // namespace quarn::usfs::testing
