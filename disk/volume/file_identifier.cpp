/*
 * Compares two versions of a server file by MD5 or, when neither has one, by size and modification
 * time, and prints whichever of these identifies the version.
 */
#include "disk/volume/file_identifier.h"

#include <fmt/format.h>

namespace quarn::disk {

namespace {
// An empty MD5 counts as none, so two empty ones are compared by size and time.
bool hasMD5(const std::optional<std::string>& md5) { return md5 && !md5->empty(); }
}  // namespace

bool FileIdentifier::match(const FileIdentifier* other) const {
  if (!other) return false;
  bool mine = hasMD5(md5_);
  bool theirs = hasMD5(other->md5_);
  if (mine && theirs) return *md5_ == *other->md5_;
  if (mine || theirs) return false;
  return size_ == other->size_ && modifiedTime_ == other->modifiedTime_;
}

std::string FileIdentifier::printstring() const {
  if (hasMD5(md5_)) return fmt::format("MD5: {}", *md5_);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modifiedTime_.time_since_epoch()).count();
  return fmt::format("Size: {} LastWriteTime: {}", size_, seconds);
}

}  // namespace quarn::disk
