#pragma once
// The kernel's table of mounts as this process sees them
// (/proc/self/mountinfo): what each mount came from, where it is, of which
// type it is and which device number its file system has.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::system::MountTable {

struct Entry {
  std::string source;      // as given to mount ("disk5", "/dev/sda1", "tmpfs")
  std::string mountPoint;  // an absolute path
  std::string type;        // "ext4", "fuse.quarn"
  std::string device;      // the file system's device number, "<major>:<minor>"
};

// The table now, in the kernel's order (a mount comes after the ones it
// covers); empty when it cannot be read.
std::vector<Entry> read();
// The same from a table's text (tests give one).
std::vector<Entry> parse(std::string_view text);

}  // namespace quarn::system::MountTable
