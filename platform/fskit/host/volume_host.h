#pragma once
// The host's side of one loaded volume, in the kernel's terms: items are
// kernel node numbers (item_table.h), names are byte strings, attributes are
// stat records. Both fronts use it: the kernel bridge (kernel_bridge.h),
// which answers the kernel's FUSE requests, and the test driver
// (test_driver.h), which makes the same calls directly.
//
// Every call that hands the kernel an entry counts one kernel lookup of its
// node; the front gives it back with forget() when the kernel did not take
// the entry. Calls are asynchronous and may run side by side; each
// completion runs exactly once.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/host/hosted_volume.h"
#include "platform/fskit/host/item_table.h"

namespace quarn::fskit::host {

// Attributes in the kernel's terms and how long they stay true, as the
// volume said (nothing: it did not say, the front keeps them for its own
// default).
struct NodeAttributes {
  struct stat values {};
  std::optional<std::chrono::nanoseconds> validity;
};

// An item handed to the kernel; the name it was found under is kept as long
// as its attributes.
struct Entry {
  KernelNode node = 0;
  struct stat attributes {};
  std::optional<std::chrono::nanoseconds> validity;
};

struct ReadData {
  std::shared_ptr<FSMutableFileDataBuffer> buffer;
  std::size_t length = 0;
};

// One open directory of the kernel: where its enumeration stands. Shared
// with the listings under way: the kernel may close the directory while one
// is still running (its caller gave up), and the listing then updates a
// handle nobody reads any more. Two listings may overlap the same way.
struct DirectoryHandle {
  std::atomic<FSDirectoryVerifier> verifier{FSDirectoryVerifierInitial};
};

class VolumeHost {
public:
  explicit VolumeHost(std::shared_ptr<HostedVolume> volume);
  VolumeHost(const VolumeHost&) = delete;
  VolumeHost& operator=(const VolumeHost&) = delete;

  HostedVolume& volume() { return *volume_; }
  ItemTable& items() { return items_; }

  // Activates and mounts the volume: the root item becomes node 1.
  void start(Completion<Done> done);
  // Gives back every item, then unmounts and deactivates the volume. Never
  // fails: the volume's failures are logged.
  void stop(Completion<Done> done);

  void lookup(KernelNode parent, std::string name, Caller caller, Completion<Entry> done);
  void forget(KernelNode node, std::uint64_t lookups) { items_.forget(node, lookups); }
  void getattr(KernelNode node, Caller caller, Completion<NodeAttributes> done);
  void setattr(KernelNode node, const struct stat& values, int toSet, Caller caller, Completion<NodeAttributes> done);
  void readlink(KernelNode node, Caller caller, Completion<std::string> done);
  // A file, directory, device node, fifo or socket, by the type bits of
  // `mode`; `device` is a device node's number.
  void make(KernelNode parent, std::string name, mode_t mode, dev_t device, Caller caller, Completion<Entry> done);
  void symlink(std::string target, KernelNode parent, std::string name, Caller caller, Completion<Entry> done);
  void link(KernelNode node, KernelNode newParent, std::string newName, Caller caller, Completion<Entry> done);
  // unlink and rmdir: the kernel has checked the type already.
  void remove(KernelNode parent, std::string name, Caller caller, Completion<Done> done);
  // `flags`: RENAME_NOREPLACE is honoured; RENAME_EXCHANGE is refused.
  void rename(KernelNode parent, std::string name, KernelNode newParent, std::string newName, unsigned flags,
              Caller caller, Completion<Done> done);
  // Opens for the access mode of `flags` (O_RDONLY, O_WRONLY, O_RDWR) and,
  // with O_TRUNC, truncates the file to nothing.
  void open(KernelNode node, int flags, Caller caller, Completion<Done> done);
  void release(KernelNode node, int flags, Caller caller, Completion<Done> done);
  void read(KernelNode node, std::uint64_t offset, std::size_t length, Completion<ReadData> done);
  void write(KernelNode node, std::uint64_t offset, FSData contents, Completion<std::size_t> done);
  void readdir(KernelNode node, std::shared_ptr<DirectoryHandle> handle, FSDirectoryCookie cookie,
               std::shared_ptr<FSDirectoryEntryPacker> packer, Caller caller, Completion<Done> done);
  void statfs(Completion<struct statvfs> done);
  void fsync(Completion<Done> done);
  // Linux's setxattr flags (XATTR_CREATE, XATTR_REPLACE).
  void setxattr(KernelNode node, std::string name, std::string value, int flags, Caller caller,
                Completion<Done> done);
  void getxattr(KernelNode node, std::string name, Caller caller, Completion<std::string> done);
  void listxattr(KernelNode node, Caller caller, Completion<std::vector<std::string>> done);
  void removexattr(KernelNode node, std::string name, Caller caller, Completion<Done> done);
  // `mask`: R_OK, W_OK, X_OK (F_OK always passes for a known node).
  void access(KernelNode node, int mask, Caller caller, Completion<Done> done);

private:
  struct OpenCounts {
    std::uint32_t readers = 0;
    std::uint32_t writers = 0;
  };

  // Takes `modes` back off the item's open counts (dropping its entry once
  // none is left) and closes the item for the volume down to the modes it
  // still is open for; `done` hears the close's outcome.
  void takeBackModes(FSItemRef item, FSVolumeOpenModes modes, Caller caller, Completion<Done> done);
  // The item of a node; ENOENT-like failure (ESTALE) through `done` when the
  // table does not hold it.
  template <class T>
  FSItemRef itemOr(KernelNode node, const Completion<T>& done);
  // Looks a name up for the host's own use and holds the item while `use`
  // runs (released when the pin is dropped).
  void resolve(FSItemRef directory, std::string name, Caller caller,
               std::function<void(Outcome<std::pair<FSItemRef, ItemTable::Pin>>)> use);
  // The attributes a new item of `mode` is made with in `directory`: the
  // caller's, except that a folder with the set-group-ID bit hands its group
  // on, and to a new folder the bit as well, as Linux file systems do.
  void inherited(FSItemRef directory, mode_t mode, dev_t device, Caller caller,
                 std::function<void(Outcome<FSItemSetAttributesRequest>)> then);
  // Turns an item a call handed out into a kernel entry: fetches attributes
  // it came without and counts one kernel lookup. `again` runs instead when
  // the item turned out to be dead.
  void enter(HandedItem handed, Caller caller, std::function<void()> again, Completion<Entry> done);

  const std::shared_ptr<HostedVolume> volume_;
  ItemTable items_;
  std::mutex opensMutex_;
  std::unordered_map<const FSItem*, OpenCounts> opens_;
};

}  // namespace quarn::fskit::host
