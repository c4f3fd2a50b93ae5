#pragma once
// The mount options a KSUserFileSystem accepts, turned into what the Linux
// side can honour. Options that only mean something to another system
// (volume icon and name, unified buffer cache, daemon time-out, subtype)
// are accepted and have no effect; an option that is not known, or a value
// that is malformed, refuses the mount (UsfsError naming the option).
//
//   entry_timeout=S, negative_timeout=S, attr_timeout=S  kernel cache times
//   noreadahead                                           recorded; Linux keeps its read-ahead,
//                                                         since without it reads come a page at a time
//   negative_vncache                                      names found missing are
//                                                         remembered for negative_timeout
//   fsname=NAME                                           the source shown in the mount table
//   allow_other                                           other users may use the volume

#include <optional>
#include <string>
#include <vector>

namespace quarn::usfs {

struct MountOptions {
  double entryTimeout = 1.0;
  double attributeTimeout = 1.0;
  double negativeTimeout = 0.0;
  bool negativeCache = false;
  bool noReadahead = false;
  bool allowOther = false;
  std::optional<std::string> fileSystemName;

  // The time names found missing are remembered: negative_timeout, and only
  // with negative_vncache.
  double effectiveNegativeTimeout() const { return negativeCache ? negativeTimeout : 0.0; }
};

// Throws UsfsError (EINVAL) for an unknown option or a malformed value.
MountOptions parseMountOptions(const std::vector<std::string>& options);

}  // namespace quarn::usfs
