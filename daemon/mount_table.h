#pragma once
// The kernel's table of mounts as the daemon sees them (/proc/self/mountinfo):
// what each mount came from and where it is.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::daemon::MountTable {

struct Entry {
  std::string source;      // as given to mount ("disk5", "/dev/sda1", "tmpfs")
  std::string mountPoint;  // an absolute path
};

// The table now; empty when it cannot be read.
std::vector<Entry> read();
// The same from a table's text (tests give one).
std::vector<Entry> parse(std::string_view text);

}  // namespace quarn::daemon::MountTable
