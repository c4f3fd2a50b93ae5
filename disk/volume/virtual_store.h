#pragma once
// The volume's folder in the local store, where files open for writing are
// kept, and the mapping of volume paths into it.
//
// The folder for the mount path /Volumes/Data is Volumes/Data below
// ".TamberDisk_Store" in the home folder; when it cannot be made afresh the
// next candidates are ".TamberDisk_Store_0", "_1" ... and after 100
// candidates the volume cannot be mounted. Every name that goes into a
// store path (the mount path's components, the volume path's components) is
// refused when it is ".", ".." or holds a control character, and the
// normalised result must lie strictly inside its store root, so a hostile
// name can neither delete nor expose anything outside the store. Clearing a
// candidate never follows a symbolic link.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "disk/volume/volume_error.h"

namespace quarn::disk {

class VirtualStoreControler {
public:
  static constexpr int kMaxCandidates = 100;

  // Throws VolumeError (call "VirtualStoreControler") when no candidate
  // could be made.
  VirtualStoreControler(const std::filesystem::path& homeFolder, const std::string& mountPath);

  // The local path of a volume path, or why it is refused.
  tl::expected<std::string, VolumeError> getVirtualPath(const std::string& volumePath) const;
  bool isVirtualPath(const std::string& path) const;

  const std::string& storePath() const { return storePath_; }
  bool enable() const { return enable_; }
  void setEnable(bool on) { enable_ = on; }
  std::mutex& syncRoot() const { return syncRoot_; }

private:
  std::string storePath_;
  bool enable_ = false;
  std::map<std::string, std::string> topFolders_;
  mutable std::mutex syncRoot_;
};

// Why a store-path component is refused, or empty when it is acceptable.
std::string storeComponentRefusal(std::string_view component);

}  // namespace quarn::disk
