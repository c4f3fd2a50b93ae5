#pragma once
// An in-memory FUSE file system in the protocol's macOS layouts (7.19):
// files, directories, symbolic links, device nodes, FIFOs and sockets, hard
// links, rename (with the exclusive flag), truncation, timestamps, extended
// attributes (a SETXATTR whose fuse_setxattr_in is all zero removes the
// attribute), statfs and large reads and writes. Files are sparse
// (sparse_file.h): holes cost no memory, and the capacity counts the pages
// written; running out of it is ENOSPC.
//
// Costs: a directory is a hash map from name to entry plus an ordered map
// from its stable cookie, so lookups are O(1) and a listing resumes from its
// cookie in O(log n); nodes and open handles are found in O(1). A read goes
// from the file's pages straight into the peer's reply region (or through
// one buffer when the peer gave none); a write copies from the request's
// buffers straight into the file's pages. New nodes belong to the request's
// user and group.
// One lock serialises the operations.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "examples/fuse_server/fuse_server.h"
#include "examples/memfs/sparse_file.h"

namespace quarn::examples {

class MemoryFileSystem {
public:
  struct Settings {
    std::uint64_t capacityBytes = std::uint64_t{1} << 30;
    std::uint64_t maximumNodes = 1 << 20;
    std::string volumeName = "memfs";
    // The root folder's owner: the user who serves the volume.
    std::uint32_t ownerUid = 0;
    std::uint32_t ownerGid = 0;
  };

  explicit MemoryFileSystem(Settings settings);
  MemoryFileSystem() : MemoryFileSystem(Settings{}) {}

  void handle(const Request& request, Replier& reply);

  std::string volumeName() const;

  // The lookups and opens the module still holds, per node (the root
  // excluded): empty once a module has given everything back.
  struct Held {
    std::uint64_t node = 0;
    std::uint64_t lookups = 0;
    std::uint64_t opens = 0;
  };
  std::vector<Held> held() const;

  static constexpr std::uint32_t kMaximumXattrSize = 65536;
  static constexpr std::uint32_t kMaximumNameLength = 255;
  static constexpr std::uint32_t kMaximumWrite = 1 << 20;

private:
  struct Node;
  struct Directory {
    struct Entry {
      std::uint64_t node;
      std::uint64_t cookie;
    };
    std::unordered_map<std::string, Entry> byName;
    std::map<std::uint64_t, const std::string*> byCookie;  // points at byName's keys
    std::uint64_t nextCookie = 3;                           // 1 and 2 are "." and ".."
    std::uint64_t parent = 1;
  };
  struct Node {
    std::uint64_t id = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t nlink = 0;
    std::uint32_t rdev = 0;
    std::uint32_t flags = 0;
    timespec atime{}, mtime{}, ctime{}, crtime{}, bkuptime{};
    SparseFile contents;  // a file's bytes
    std::string data;     // a link's target
    std::unique_ptr<Directory> directory;
    std::unordered_map<std::string, std::string> xattrs;
    std::uint64_t lookups = 0;
    std::uint64_t opens = 0;
  };
  struct Handle {
    std::uint64_t node = 0;  // 0: free slot
    std::uint64_t nextFree = 0;
  };

  // Each operation answers through `reply`; the lock is held.
  void init(const Request& request, Replier& reply);
  void lookup(const Request& request, Replier& reply);
  void forget(std::uint64_t node, std::uint64_t count);
  void getattr(const Request& request, Replier& reply);
  void setattr(const Request& request, Replier& reply);
  void readlink(const Request& request, Replier& reply);
  void create(const Request& request, Replier& reply);
  void unlink(const Request& request, Replier& reply, bool directory);
  void rename(const Request& request, Replier& reply);
  void link(const Request& request, Replier& reply);
  void open(const Request& request, Replier& reply, bool directory);
  void read(const Request& request, Replier& reply);
  void write(const Request& request, Replier& reply);
  void release(const Request& request, Replier& reply);
  void statfs(Replier& reply);
  void setxattr(const Request& request, Replier& reply);
  void getxattr(const Request& request, Replier& reply, bool list);
  void readdir(const Request& request, Replier& reply);
  void setVolumeName(const Request& request, Replier& reply);

  Node* find(std::uint64_t id);
  Node* directoryNode(std::uint64_t id, int* error);
  Node& makeNode(std::uint32_t mode, const fuse::fuse_in_header& header);
  void addEntry(Node& directory, const std::string& name, Node& node);
  void removeEntry(Node& directory, const std::string& name);
  void dropIfUnused(Node& node);
  // Sets a file's size; growing it costs nothing until written.
  bool resize(Node& node, std::uint64_t size, int* error);
  // The capacity a node's bytes take.
  static std::uint64_t chargedBytes(const Node& node);
  std::uint64_t openHandle(Node& node);
  Node* handleNode(std::uint64_t handle);
  void closeHandle(std::uint64_t handle);
  fuse::fuse_attr attributes(const Node& node) const;
  fuse::fuse_entry_out entry(Node& node);
  static bool validName(const std::string& name);
  bool isAncestor(std::uint64_t ancestor, std::uint64_t node);

  const Settings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Node>> nodes_;
  std::uint64_t nextNode_ = 2;
  std::vector<Handle> handles_;
  std::uint64_t freeHandle_ = 0;  // 1-based index of a free slot, 0 none
  std::uint64_t usedBytes_ = 0;
  std::string volumeName_;
};

}  // namespace quarn::examples
