// The benchmark's baseline: an in-memory file system with memfs's structures
// (hash-map directories, nodes found in O(1), one lock) served directly by
// libfuse3's low-level interface, without the mount road in between.
//   bench_reference_memfs <mount point>     (serves until unmounted)
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Holds a file or a directory alike: `data` is a file's content, and the three maps are a
// directory's entries. The maps must agree, each name having one node number in `children` and one
// cookie in both `cookies` and `byCookie`; make adds to all three and opRemove erases from all
// three.
struct Node {
  fuse_ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 1;
  std::string data;
  std::unordered_map<std::string, fuse_ino_t> children;
  std::map<std::uint64_t, std::string> byCookie;
  std::unordered_map<std::string, std::uint64_t> cookies;
  // Starts at 1 because readdir's offset 0 means "from the beginning", so no entry may own cookie
  // 0.
  std::uint64_t nextCookie = 1;
  // References the kernel holds: entryOf adds one per entry reply, opForget takes them back. A
  // removed node lives until this reaches 0.
  std::uint64_t lookups = 0;
};

// Guards every node, the table and `gNext`, since requests are served on several threads.
std::mutex gMutex;
std::unordered_map<fuse_ino_t, std::unique_ptr<Node>> gNodes;
// Number 1 is FUSE_ROOT_ID. Numbers only grow and are not reused, so a stale one can't reach a
// newer node.
fuse_ino_t gNext = 2;

// The caller must hold `gMutex`; the pointer may dangle once it is released, as another request
// can erase the node.
Node* find(fuse_ino_t ino) {
  auto found = gNodes.find(ino);
  return found == gNodes.end() ? nullptr : found->second.get();
}

struct stat statOf(const Node& node) {
  struct stat st {};
  st.st_ino = node.ino;
  st.st_mode = node.mode;
  st.st_nlink = node.nlink;
  st.st_uid = node.uid;
  st.st_gid = node.gid;
  st.st_size = static_cast<off_t>(node.data.size());
  // Rounds up to 512-byte blocks: 0 bytes give 0, 1 byte gives 1, 513 bytes give 2.
  st.st_blocks = static_cast<blkcnt_t>((node.data.size() + 511) / 512);
  return st;
}

// Call this once for each entry reply, under the lock: the kernel counts a reference for every
// such reply and later returns it through forget.
fuse_entry_param entryOf(Node& node) {
  ++node.lookups;
  fuse_entry_param entry{};
  entry.ino = node.ino;
  entry.attr = statOf(node);
  entry.attr_timeout = 1.0;
  entry.entry_timeout = 1.0;
  return entry;
}

// Each operation holds the tree's lock while it reads or changes nodes and
// replies after releasing it, except where the reply points into a node.
using Lock = std::unique_lock<std::mutex>;

// Releases `lock` and answers `error`.
void fail(fuse_req_t req, Lock& lock, int error) {
  lock.unlock();
  fuse_reply_err(req, error);
}

// Takes the lock and finds `ino`; without it, answers ENOENT and returns null
// with the lock released.
Node* lockAndFind(fuse_req_t req, fuse_ino_t ino, Lock& lock) {
  // The caller passes an empty Lock, which on success leaves here owning the mutex, so the
  // returned node stays valid until the caller unlocks.
  lock = Lock(gMutex);
  Node* node = find(ino);
  if (!node) fail(req, lock, ENOENT);
  return node;
}

// Takes the lock and finds `name` in the directory `parent`; without either,
// answers ENOENT and returns null with the lock released.
Node* lockAndFindChild(fuse_req_t req, fuse_ino_t parent, const char* name, Lock& lock, Node** directory) {
  *directory = lockAndFind(req, parent, lock);
  // The request has already been answered, and a second reply would be an error; callers likewise
  // just return on null.
  if (!*directory) return nullptr;
  const auto child = (*directory)->children.find(name);
  if (child == (*directory)->children.end()) {
    fail(req, lock, ENOENT);
    return nullptr;
  }
  return find(child->second);
}

// Copies the attributes before unlocking, because `node` may change or vanish afterwards.
void replyAttr(fuse_req_t req, const Node& node, Lock& lock) {
  const struct stat st = statOf(node);
  lock.unlock();
  fuse_reply_attr(req, &st, 1.0);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Lock lock;
  Node* directory = nullptr;
  Node* node = lockAndFindChild(req, parent, name, lock, &directory);
  if (!node) return;
  const fuse_entry_param entry = entryOf(*node);
  lock.unlock();
  fuse_reply_entry(req, &entry);
}

void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t lookups) {
  {
    std::lock_guard lock(gMutex);
    if (Node* node = find(ino)) {
      // Clamped because the count is unsigned: forgetting 5 of 3 leaves 0 instead of wrapping to a
      // huge number.
      node->lookups -= std::min(lookups, node->lookups);
      // A node that still has a name stays at zero lookups, since it can be looked up again. The
      // root's link count of 2 keeps it too.
      if (node->lookups == 0 && node->nlink == 0) gNodes.erase(ino);
    }
  }
  // The kernel expects no answer to forget, but the request object still has to be released.
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Lock lock;
  if (Node* node = lockAndFind(req, ino, lock)) replyAttr(req, *node, lock);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* values, int toSet, fuse_file_info*) {
  Lock lock;
  Node* node = lockAndFind(req, ino, lock);
  if (!node) return;
  // Keeps the file type and replaces only the permission bits: 0100644 set to 0600 becomes
  // 0100600.
  if (toSet & FUSE_SET_ATTR_MODE) node->mode = (node->mode & S_IFMT) | (values->st_mode & 07777);
  // Growing fills the new bytes with zeros; shrinking drops the tail.
  if (toSet & FUSE_SET_ATTR_SIZE) node->data.resize(static_cast<std::size_t>(values->st_size));
  replyAttr(req, *node, lock);
}

// Shared by mkdir and create. `info` is null for mkdir and decides which kind of reply is sent.
void make(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
  Lock lock;
  Node* directory = lockAndFind(req, parent, lock);
  if (!directory) return;
  if (directory->children.contains(name)) return fail(req, lock, EEXIST);
  auto node = std::make_unique<Node>();
  node->ino = gNext++;
  node->mode = mode;
  node->uid = fuse_req_ctx(req)->uid;
  node->gid = fuse_req_ctx(req)->gid;
  node->nlink = S_ISDIR(mode) ? 2 : 1;
  directory->children[name] = node->ino;
  directory->cookies[name] = directory->nextCookie;
  // Stores the same cookie as the line above and only then advances, so a directory's first entry
  // gets 1 in both maps.
  directory->byCookie[directory->nextCookie++] = name;
  // The node is on the heap, so this reference survives moving the pointer into the table.
  Node& made = *node;
  gNodes[node->ino] = std::move(node);
  const fuse_entry_param entry = entryOf(made);
  lock.unlock();
  if (info) {
    fuse_reply_create(req, &entry, info);
  } else {
    fuse_reply_entry(req, &entry);
  }
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  make(req, parent, name, S_IFDIR | (mode & 07777), nullptr);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
  make(req, parent, name, S_IFREG | (mode & 07777), info);
}

// Serves both unlink and rmdir; a file's `children` is empty, so the emptiness check concerns
// directories alone.
void opRemove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Lock lock;
  Node* directory = nullptr;
  Node* node = lockAndFindChild(req, parent, name, lock, &directory);
  if (!node) return;
  if (S_ISDIR(node->mode) && !node->children.empty()) return fail(req, lock, ENOTEMPTY);
  // Must precede erasing from `cookies`: afterwards the lookup would yield 0 and the `byCookie`
  // entry would remain, naming a child that is gone.
  directory->byCookie.erase(directory->cookies[name]);
  directory->cookies.erase(name);
  directory->children.erase(name);
  node->nlink = 0;
  // With references outstanding the node stays readable by number, and opForget erases it when the
  // last one is returned.
  if (node->lookups == 0) gNodes.erase(node->ino);
  lock.unlock();
  fuse_reply_err(req, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* info) { fuse_reply_open(req, info); }

void opRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info*) {
  Lock lock;
  Node* node = lockAndFind(req, ino, lock);
  if (!node) return;
  // Clamps to the content: with 100 bytes, reading 50 at 90 returns 10, and reading at 200 returns
  // none, which means end of file.
  const std::size_t start = std::min(static_cast<std::size_t>(offset), node->data.size());
  const std::size_t count = std::min(size, node->data.size() - start);
  // Replies with the lock held, as the buffer is the node's own string, which a concurrent write
  // could reallocate.
  fuse_reply_buf(req, node->data.data() + start, count);
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t offset, fuse_file_info*) {
  Lock lock;
  Node* node = lockAndFind(req, ino, lock);
  if (!node) return;
  const auto end = static_cast<std::size_t>(offset) + size;
  // Writing 5 bytes at 20 into a 10-byte file grows it to 25, with zeros in 10 to 19. A write
  // inside the file leaves its length alone.
  if (node->data.size() < end) node->data.resize(end);
  std::memcpy(node->data.data() + offset, bytes, size);
  lock.unlock();
  fuse_reply_write(req, size);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info*) {
  Lock lock;
  Node* directory = lockAndFind(req, ino, lock);
  if (!directory) return;
  std::string buffer(size, '\0');
  std::size_t used = 0;
  // `offset` is the cookie of the last entry the kernel took, so listing resumes after it even if
  // that entry was removed meanwhile: with cookies 1, 2 and 4, offset 2 continues at 4.
  for (auto entry = directory->byCookie.upper_bound(static_cast<std::uint64_t>(offset));
       entry != directory->byCookie.end(); ++entry) {
    const Node* child = find(directory->children[entry->second]);
    struct stat st {};
    st.st_ino = child->ino;
    st.st_mode = child->mode;
    const std::size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, entry->second.c_str(), &st,
                                                 static_cast<off_t>(entry->first));
    // fuse_add_direntry returns the size needed even when the entry doesn't fit, and then adds
    // nothing. The entry is left for the next call.
    if (needed > size - used) break;
    used += needed;
  }
  lock.unlock();
  // With no entries left `used` is 0, and the empty reply tells the kernel the directory has
  // ended.
  fuse_reply_buf(req, buffer.data(), used);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <mount point>\n", argv[0]);
    return 64;
  }
  // The root is put in by hand, before any request can arrive, because make needs an existing
  // parent.
  auto root = std::make_unique<Node>();
  root->ino = FUSE_ROOT_ID;
  root->mode = S_IFDIR | 0777;
  root->nlink = 2;
  gNodes[FUSE_ROOT_ID] = std::move(root);

  fuse_lowlevel_ops ops{};
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.mkdir = opMkdir;
  ops.create = opCreate;
  ops.unlink = opRemove;
  ops.rmdir = opRemove;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.readdir = opReaddir;
  char program[] = "bench_reference_memfs";
  char dashO[] = "-o";
  // With default_permissions the kernel checks access from the reported mode and owner, so the
  // operations make no checks of their own.
  char options[] = "default_permissions,fsname=reference,subtype=reference";
  char* arguments[] = {program, dashO, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, arguments);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!session || fuse_session_mount(session, argv[1]) != 0) return 1;
  fuse_loop_config* config = fuse_loop_cfg_create();
  // Blocks until the session ends, running the operations on several threads at once.
  const int result = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return result == 0 ? 0 : 1;
}
