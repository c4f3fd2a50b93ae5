#pragma once
// A read-only FUSE file system that serves a folder of the host. Every path
// is resolved beneath the folder without following symbolic links on the
// way (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither a
// name from the peer nor a link or a folder swapped on the host leads
// outside it. A host file (device and inode) is one node, whatever name it
// was found by; nodes and handles are found in O(1). Reads go from the file
// into the peer's reply region when it lends one. Every change is refused
// with EROFS.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "examples/fuse_server/fuse_server.h"

namespace quarn::examples {

class PassthroughFileSystem {
public:
  // Throws std::system_error when `folder` cannot be opened as a folder.
  explicit PassthroughFileSystem(const std::string& folder);
  ~PassthroughFileSystem();

  void handle(const Request& request, Replier& reply);

private:
  struct Node {
    std::string path;  // relative to the folder; "." for the folder itself
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t lookups = 0;
  };
  struct Handle {
    int fd = -1;                            // -1: a free slot
    struct Entry {
      std::string name;
      std::uint64_t inode;
      std::uint8_t type;
    };
    std::vector<Entry> entries;  // a listing, read at OPENDIR
    std::uint64_t nextFree = 0;
  };
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& identity) const {
      return std::hash<std::uint64_t>()(identity.inode) ^ (std::hash<std::uint64_t>()(identity.device) << 1);
    }
  };

  // -1 with errno on failure.
  int openBeneath(const std::string& path, int flags) const;
  bool statBeneath(const std::string& path, struct stat* out) const;
  Node* find(std::uint64_t id);
  std::uint64_t nodeFor(const std::string& path, const struct stat& status);
  std::uint64_t openHandle(int fd);
  Handle* handleOf(std::uint64_t handle);
  void closeHandle(std::uint64_t handle);
  static fuse::fuse_attr attributes(const struct stat& status);

  void lookup(const Request& request, Replier& reply);
  void getattr(const Request& request, Replier& reply);
  void readlink(const Request& request, Replier& reply);
  void open(const Request& request, Replier& reply, bool directory);
  void read(const Request& request, Replier& reply);
  void readdir(const Request& request, Replier& reply);
  void statfs(Replier& reply);
  void xattr(const Request& request, Replier& reply, bool list);
  void forget(std::uint64_t id, std::uint64_t count);

  int folder_ = -1;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::unordered_map<Identity, std::uint64_t, IdentityHash> byIdentity_;
  std::uint64_t nextNode_ = 2;
  std::vector<Handle> handles_;
  std::uint64_t freeHandle_ = 0;
};

}  // namespace quarn::examples
