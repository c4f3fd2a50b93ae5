/*
 * Keeps a whole volume in memory and answers file-system requests against it. handle takes the
 * mutex and dispatches on the opcode, so the private operations run one at a time and do no
 * locking of their own. Nodes are stored by id in nodes_; directories map names to ids, and
 * handles refer to ids as well. A node other than the root lives while it has a link, a lookup the
 * peer has not forgotten or an open handle, and dropIfUnused is the place where that is decided.
 * usedBytes_ follows the pages and link targets held, and is what the capacity checks and statfs
 * work from.
 */
#include "examples/memfs/memory_file_system.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quarn::examples {
namespace {

using fuse::fuse_opcode;

// Open flags and rename flags in the protocol's macOS numbering.
constexpr std::uint32_t kOpenAccessMode = 0x3;
constexpr std::uint32_t kOpenTruncate = 0x400;
constexpr std::uint32_t kOpenExclusive = 0x800;
// The one rename flag that is understood; rename refuses a request carrying other bits.
constexpr std::uint32_t kRenameExclusive = 0x4;
// Extended-attribute flags: create only, replace only.
constexpr std::uint32_t kXattrCreate = 0x2;
constexpr std::uint32_t kXattrReplace = 0x4;
// The Linux opcode for removing an attribute, for peers that send it.
constexpr std::uint32_t kRemoveXattr = 24;
// This and kRemoveXattr are compared with the raw opcode in the header, after the switch in handle
// has found no match.
constexpr std::uint32_t kFlush = 25;
// Bounds nlink. Directories meet it as well, because each subdirectory adds a link to its parent.
constexpr std::uint32_t kMaximumLinks = 65000;
// Counted in bytes of the target text: 4095 is accepted, 4096 gets ENAMETOOLONG.
constexpr std::size_t kMaximumLinkTarget = 4095;

timespec now() {
  timespec value{};
  clock_gettime(CLOCK_REALTIME, &value);
  return value;
}

bool isDirectory(std::uint32_t mode) { return S_ISDIR(mode); }

}  // namespace

// volumeName_ is copied from settings_, not from the moved-from parameter, so settings_ has to be
// declared before volumeName_ in the class.
MemoryFileSystem::MemoryFileSystem(Settings settings) : settings_(std::move(settings)), volumeName_(settings_.volumeName) {
  auto root = std::make_unique<Node>();
  // Id 1 is fixed as the root: isAncestor stops there, dropIfUnused spares it and held leaves it
  // out. nextNode_ must therefore not hand it out again.
  root->id = 1;
  root->mode = S_IFDIR | 0755;
  root->uid = settings_.ownerUid;
  root->gid = settings_.ownerGid;
  // The root has no entry in a parent, so addEntry does not count its links; both are set here.
  root->nlink = 2;
  root->atime = root->mtime = root->ctime = root->crtime = now();
  root->directory = std::make_unique<Directory>();
  // The root is its own parent, which makes ".." in the root lead back to the root.
  root->directory->parent = 1;
  nodes_.emplace(1, std::move(root));
}

std::string MemoryFileSystem::volumeName() const {
  std::lock_guard lock(mutex_);
  return volumeName_;
}

// The lock is held until the operation has passed on its reply. readlink and getxattr depend on
// this, as they send straight from memory that belongs to a node.
void MemoryFileSystem::handle(const Request& request, Replier& reply) {
  std::lock_guard lock(mutex_);
  switch (request.opcode()) {
    case fuse_opcode::FUSE_INIT: return init(request, reply);
    case fuse_opcode::FUSE_DESTROY: return reply.empty();
    case fuse_opcode::FUSE_LOOKUP: return lookup(request, reply);
    case fuse_opcode::FUSE_FORGET:
    case fuse_opcode::FUSE_BATCH_FORGET:
      // Forget requests get no reply in the FUSE protocol, so this branch does not touch the
      // replier.
      return request.forEachForgotten([this](std::uint64_t node, std::uint64_t lookups) { forget(node, lookups); });
    case fuse_opcode::FUSE_GETATTR: return getattr(request, reply);
    case fuse_opcode::FUSE_SETATTR: return setattr(request, reply);
    case fuse_opcode::FUSE_READLINK: return readlink(request, reply);
    case fuse_opcode::FUSE_SYMLINK:
    case fuse_opcode::FUSE_MKNOD:
    case fuse_opcode::FUSE_MKDIR:
    case fuse_opcode::FUSE_CREATE: return create(request, reply);
    case fuse_opcode::FUSE_UNLINK: return unlink(request, reply, false);
    case fuse_opcode::FUSE_RMDIR: return unlink(request, reply, true);
    case fuse_opcode::FUSE_RENAME: return rename(request, reply);
    case fuse_opcode::FUSE_LINK: return link(request, reply);
    case fuse_opcode::FUSE_OPEN: return open(request, reply, false);
    case fuse_opcode::FUSE_OPENDIR: return open(request, reply, true);
    case fuse_opcode::FUSE_READ: return read(request, reply);
    case fuse_opcode::FUSE_WRITE: return write(request, reply);
    case fuse_opcode::FUSE_RELEASE:
    case fuse_opcode::FUSE_RELEASEDIR: return release(request, reply);
    case fuse_opcode::FUSE_STATFS: return statfs(reply);
    case fuse_opcode::FUSE_SETXATTR: return setxattr(request, reply);
    case fuse_opcode::FUSE_GETXATTR: return getxattr(request, reply, false);
    case fuse_opcode::FUSE_LISTXATTR: return getxattr(request, reply, true);
    case fuse_opcode::FUSE_READDIR: return readdir(request, reply);
    case fuse_opcode::FUSE_SETVOLNAME: return setVolumeName(request, reply);
    // There is no backing store to bring up to date; the answer tells whether the node exists.
    case fuse_opcode::FUSE_FSYNC:
    case fuse_opcode::FUSE_FSYNCDIR:
    case fuse_opcode::FUSE_ACCESS: {
      if (!find(request.header().nodeid)) return reply.error(ENOENT);
      return reply.empty();
    }
    default:
      break;
  }
  // Writes have already reached the node when they are answered, so a flush has nothing left to
  // do.
  if (request.header().opcode == kFlush) return reply.empty();
  if (request.header().opcode == kRemoveXattr) {
    Node* node = find(request.header().nodeid);
    std::size_t offset = sizeof(fuse::fuse_in_header);
    auto name = request.string(&offset);
    if (!node) return reply.error(ENOENT);
    if (!name) return reply.error(EINVAL);
    if (node->xattrs.erase(*name) == 0) return reply.error(ENODATA);
    node->ctime = now();
    return reply.empty();
  }
  reply.error(ENOSYS);
}

// ---- nodes, entries, handles ----

MemoryFileSystem::Node* MemoryFileSystem::find(std::uint64_t id) {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : found->second.get();
}

// Sets *error only when it returns null: ENOENT for an unknown id, ENOTDIR for a node without a
// Directory. Callers pass the value on as their reply.
MemoryFileSystem::Node* MemoryFileSystem::directoryNode(std::uint64_t id, int* error) {
  Node* node = find(id);
  if (!node) {
    *error = ENOENT;
    return nullptr;
  }
  if (!node->directory) {
    *error = ENOTDIR;
    return nullptr;
  }
  return node;
}

// The node is stored but not yet reachable by name, and a file starts with no links. The caller
// must follow with addEntry, or erase the node again as create does when a link target does not
// fit.
MemoryFileSystem::Node& MemoryFileSystem::makeNode(std::uint32_t mode, const fuse::fuse_in_header& header) {
  auto node = std::make_unique<Node>();
  node->id = nextNode_++;
  node->mode = mode;
  node->uid = header.uid;
  node->gid = header.gid;
  node->atime = node->mtime = node->ctime = node->crtime = now();
  if (isDirectory(mode)) {
    node->directory = std::make_unique<Directory>();
    node->nlink = 1;  // its own "."; the entry in its parent adds the second
  }
  auto& stored = *node;
  nodes_.emplace(stored.id, std::move(node));
  return stored;
}

// The caller must have checked that the name is free: emplace would keep an old entry, while the
// link count and byCookie would still grow. A new directory goes from 1 link to 2 and its parent
// gains one for the child's ".."; a new file goes from 0 to 1.
void MemoryFileSystem::addEntry(Node& directory, const std::string& name, Node& node) {
  auto& entries = *directory.directory;
  const auto cookie = entries.nextCookie++;
  auto [position, inserted] = entries.byName.emplace(name, Directory::Entry{node.id, cookie});
  // The cookie index stores the address of the key inside byName, so byName must be a container
  // whose keys stay in place when others come and go.
  entries.byCookie.emplace(cookie, &position->first);
  ++node.nlink;
  if (node.directory) {
    node.directory->parent = directory.id;
    ++directory.nlink;
  }
  directory.mtime = directory.ctime = now();
}

// Takes the name away but leaves the node in nodes_, even with no links left. The caller still
// holds a valid pointer and decides its fate with dropIfUnused.
void MemoryFileSystem::removeEntry(Node& directory, const std::string& name) {
  auto& entries = *directory.directory;
  auto found = entries.byName.find(name);
  if (found == entries.byName.end()) return;
  Node* node = find(found->second.node);
  // The cookie is read from the entry, so this has to come before the entry is erased.
  entries.byCookie.erase(found->second.cookie);
  entries.byName.erase(found);
  if (node) {
    if (node->directory) {
      // A directory has a single entry, so losing it also ends the link from its own "."; the
      // count goes from 2 to 0 and the parent loses the one for "..".
      node->nlink = 0;
      --directory.nlink;
    } else {
      --node->nlink;
    }
    node->ctime = now();
  }
  directory.mtime = directory.ctime = now();
}

// Destroys the node once links, lookups and handles are all zero, so callers must not use the
// reference afterwards. It has to be called after whichever of the three counts was lowered.
void MemoryFileSystem::dropIfUnused(Node& node) {
  if (node.id == 1 || node.nlink != 0 || node.lookups != 0 || node.opens != 0) return;
  // The charge is computed from the node's contents and so must be returned before the node is
  // erased.
  usedBytes_ -= chargedBytes(node);
  nodes_.erase(node.id);
}

void MemoryFileSystem::forget(std::uint64_t id, std::uint64_t count) {
  Node* node = find(id);
  if (!node) return;
  // Clamped so that a count larger than what was handed out stops at 0 instead of wrapping: 2
  // lookups less 5 leave 0.
  node->lookups -= std::min(node->lookups, count);
  dropIfUnused(*node);
}

// Changes the length and corrects usedBytes_ by the difference in charge. The old charge is part
// of usedBytes_, so subtracting it first cannot go below zero.
bool MemoryFileSystem::resize(Node& node, std::uint64_t size, int* error) {
  if (size > SparseFile::kMaximumSize) {
    *error = EFBIG;
    return false;
  }
  const std::uint64_t before = chargedBytes(node);
  node.contents.resize(size);
  usedBytes_ = usedBytes_ - before + chargedBytes(node);
  return true;
}

// File contents cost whole pages, so a single byte in a new page is charged kPageSize; holes cost
// nothing. data holds the target of a symbolic link and is charged by the byte.
std::uint64_t MemoryFileSystem::chargedBytes(const Node& node) {
  return node.contents.pages() * SparseFile::kPageSize + node.data.size();
}

// Handles are slot numbers plus one, which leaves 0 free to mean none. Closed slots form a list
// through nextFree with freeHandle_ as its head: after closing 2 and then 3, the next opens return
// 3, then 2, and only then does the table grow.
std::uint64_t MemoryFileSystem::openHandle(Node& node) {
  std::uint64_t handle;
  if (freeHandle_ != 0) {
    handle = freeHandle_;
    freeHandle_ = handles_[handle - 1].nextFree;
  } else {
    handles_.push_back({});
    handle = handles_.size();
  }
  handles_[handle - 1] = {node.id, 0};
  ++node.opens;
  return handle;
}

// Null for 0, for a number past the table and for a closed slot, whose node is 0. A handle that
// was closed and given out again leads to the new node.
MemoryFileSystem::Node* MemoryFileSystem::handleNode(std::uint64_t handle) {
  if (handle == 0 || handle > handles_.size() || handles_[handle - 1].node == 0) return nullptr;
  return find(handles_[handle - 1].node);
}

void MemoryFileSystem::closeHandle(std::uint64_t handle) {
  Node* node = handleNode(handle);
  if (!node) return;
  // The slot is cleared and put at the head of the free list before the node may be destroyed, so
  // it does not go on naming a node that is gone.
  handles_[handle - 1] = {0, freeHandle_};
  freeHandle_ = handle;
  --node->opens;
  dropIfUnused(*node);
}

fuse::fuse_attr MemoryFileSystem::attributes(const Node& node) const {
  fuse::fuse_attr attr{};
  attr.ino = node.id;
  // For a symbolic link the size is the length of its target.
  attr.size = S_ISREG(node.mode) ? node.contents.size() : node.data.size();
  // Blocks are units of 512 bytes, rounded up: a 5-byte link target gives (5 + 511) / 512 = 1. A
  // file with holes shows fewer blocks than its size suggests.
  attr.blocks = (chargedBytes(node) + 511) / 512;
  attr.atime = node.atime.tv_sec;
  attr.atimensec = static_cast<std::int32_t>(node.atime.tv_nsec);
  attr.mtime = node.mtime.tv_sec;
  attr.mtimensec = static_cast<std::int32_t>(node.mtime.tv_nsec);
  attr.ctime = node.ctime.tv_sec;
  attr.ctimensec = static_cast<std::int32_t>(node.ctime.tv_nsec);
  attr.crtime = node.crtime.tv_sec;
  attr.crtimensec = static_cast<std::int32_t>(node.crtime.tv_nsec);
  attr.mode = node.mode;
  attr.nlink = node.nlink;
  attr.uid = node.uid;
  attr.gid = node.gid;
  attr.rdev = node.rdev;
  attr.flags = node.flags;
  attr.blksize = 4096;
  return attr;
}

// Builds the reply that hands a node id to the peer and counts one lookup for it, which a later
// forget takes back. Call it once per reply sent; an extra call would keep the node alive after it
// is unlinked.
fuse::fuse_entry_out MemoryFileSystem::entry(Node& node) {
  ++node.lookups;
  fuse::fuse_entry_out out{};
  out.nodeid = node.id;
  // In seconds: the peer may use the name and the attributes for that long without asking again.
  out.entry_valid = 1;
  out.attr_valid = 1;
  out.attr = attributes(node);
  return out;
}

bool MemoryFileSystem::validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// True also when both ids are the same. To refuse moving /a into /a/b, the walk starts at b, goes
// to its parent a and finds the match.
bool MemoryFileSystem::isAncestor(std::uint64_t ancestor, std::uint64_t id) {
  // Directories form a tree, so the walk to the root ends.
  for (;;) {
    if (id == ancestor) return true;
    if (id == 1) return false;
    Node* node = find(id);
    if (!node || !node->directory) return false;
    id = node->directory->parent;
  }
}

// ---- operations ----

void MemoryFileSystem::init(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_init_in>();
  if (!in) return reply.error(EINVAL);
  if (in->major < 7) return reply.error(EPROTO);
  fuse::fuse_init_out out{};
  out.major = fuse::kKernelVersion;
  out.minor = fuse::kKernelMinorVersion;
  // The peer's own read-ahead value is handed back unchanged.
  out.max_readahead = in->max_readahead;
  // The counterparts are the reply-buffer branch in read, the exclusive flag in rename, and
  // setVolumeName.
  out.flags = fuse::FUSEInitFlags::replyBuffers | fuse::FUSEInitFlags::payloadBuffers |
              fuse::FUSEInitFlags::exclusiveRename | fuse::FUSEInitFlags::volumeRename;
  out.max_background = 16;
  out.congestion_threshold = 12;
  out.max_write = kMaximumWrite;
  reply.record(out);
}

// "." and ".." are resolved here because they are not stored in byName. They are answered through
// entry as well, so they too count a lookup to be forgotten.
void MemoryFileSystem::lookup(const Request& request, Replier& reply) {
  std::size_t offset = sizeof(fuse::fuse_in_header);
  auto name = request.string(&offset);
  if (!name) return reply.error(EINVAL);
  int error = 0;
  Node* directory = directoryNode(request.header().nodeid, &error);
  if (!directory) return reply.error(error);
  if (name->size() > kMaximumNameLength) return reply.error(ENAMETOOLONG);
  Node* node = nullptr;
  if (*name == ".") {
    node = directory;
  } else if (*name == "..") {
    node = find(directory->directory->parent);
  } else if (auto found = directory->directory->byName.find(*name); found != directory->directory->byName.end()) {
    node = find(found->second.node);
  }
  if (!node) return reply.error(ENOENT);
  reply.record(entry(*node));
}

void MemoryFileSystem::getattr(const Request& request, Replier& reply) {
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  fuse::fuse_attr_out out{};
  out.attr_valid = 1;
  out.attr = attributes(*node);
  reply.record(out);
}

void MemoryFileSystem::setattr(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_setattr_in>();
  if (!in) return reply.error(EINVAL);
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  // The size comes first because it is the one change that can be refused; on an error the mode,
  // owner and times are still as they were.
  if (in->valid & fuse::FATTR_SIZE) {
    if (node->directory) return reply.error(EISDIR);
    if (!S_ISREG(node->mode)) return reply.error(EINVAL);
    int error = 0;
    if (!resize(*node, in->size, &error)) return reply.error(error);
    node->mtime = now();
  }
  // The file type is kept and just the permission bits are replaced: 0100644 with a requested 0600
  // becomes 0100600.
  if (in->valid & fuse::FATTR_MODE) node->mode = (node->mode & S_IFMT) | (in->mode & 07777);
  if (in->valid & fuse::FATTR_UID) node->uid = in->uid;
  if (in->valid & fuse::FATTR_GID) node->gid = in->gid;
  if (in->valid & fuse::FATTR_ATIME) node->atime = {in->atime, in->atimensec};
  // Comes after the size change so that a time sent along with it wins over the current time set
  // there.
  if (in->valid & fuse::FATTR_MTIME) node->mtime = {in->mtime, in->mtimensec};
  if (in->valid & fuse::FATTR_CRTIME) node->crtime = {in->crtime, in->crtimensec};
  if (in->valid & fuse::FATTR_BKUPTIME) node->bkuptime = {in->bkuptime, in->bkuptimensec};
  if (in->valid & fuse::FATTR_FLAGS) node->flags = in->flags;
  node->ctime = (in->valid & fuse::FATTR_CHGTIME) ? timespec{in->chgtime, in->chgtimensec} : now();
  fuse::fuse_attr_out out{};
  out.attr_valid = 1;
  out.attr = attributes(*node);
  reply.record(out);
}

void MemoryFileSystem::readlink(const Request& request, Replier& reply) {
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  if (!S_ISLNK(node->mode)) return reply.error(EINVAL);
  reply.send({{node->data.data(), node->data.size()}});
}

// Serves mkdir, mknod, create and symlink. The first part reads the opcode's own record and moves
// offset past it to the name; then come the checks on directory, name and limits. The node is made
// after these, so a refusal up to there leaves the volume unchanged.
void MemoryFileSystem::create(const Request& request, Replier& reply) {
  const auto opcode = request.opcode();
  std::size_t offset = sizeof(fuse::fuse_in_header);
  std::uint32_t mode = 0;
  std::uint32_t rdev = 0;
  std::uint32_t openFlags = 0;
  if (opcode == fuse_opcode::FUSE_MKDIR) {
    auto in = request.arguments<fuse::fuse_mkdir_in>();
    if (!in) return reply.error(EINVAL);
    // The umask removes bits from the request: 0777 with umask 022 gives 0755.
    mode = S_IFDIR | (in->mode & 07777 & ~in->umask);
    offset += sizeof *in;
  } else if (opcode == fuse_opcode::FUSE_MKNOD) {
    auto in = request.arguments<fuse::fuse_mknod_in>();
    if (!in) return reply.error(EINVAL);
    // A request without a type means a regular file. Directories and symbolic links are refused
    // here because they have opcodes of their own, and a link made this way would have no target.
    mode = ((in->mode & S_IFMT) ? (in->mode & S_IFMT) : S_IFREG) | (in->mode & 07777 & ~in->umask);
    if (S_ISDIR(mode) || S_ISLNK(mode)) return reply.error(EINVAL);
    rdev = in->rdev;
    offset += sizeof *in;
  } else if (opcode == fuse_opcode::FUSE_CREATE) {
    auto in = request.arguments<fuse::fuse_create_in>();
    if (!in) return reply.error(EINVAL);
    mode = S_IFREG | (in->mode & 07777 & ~in->umask);
    openFlags = in->flags;
    offset += sizeof *in;
  } else {
    mode = S_IFLNK | 0777;
  }
  auto name = request.string(&offset);
  if (!name) return reply.error(EINVAL);
  std::string target;
  if (opcode == fuse_opcode::FUSE_SYMLINK) {
    // Reading the name has moved offset on to the target, so the two strings must be read in this
    // order.
    auto text = request.string(&offset);
    if (!text) return reply.error(EINVAL);
    if (text->empty()) return reply.error(ENOENT);
    if (text->size() > kMaximumLinkTarget) return reply.error(ENAMETOOLONG);
    target = std::move(*text);
  }
  int error = 0;
  Node* directory = directoryNode(request.header().nodeid, &error);
  if (!directory) return reply.error(error);
  if (name->size() > kMaximumNameLength) return reply.error(ENAMETOOLONG);
  if (!validName(*name)) return reply.error(*name == "." || *name == ".." ? EEXIST : EINVAL);
  if (auto found = directory->directory->byName.find(*name); found != directory->directory->byName.end()) {
    Node* existing = find(found->second.node);
    // An existing name is acceptable for a create without the exclusive flag, which then opens the
    // node that is there; mkdir, mknod and symlink get EEXIST.
    if (opcode != fuse_opcode::FUSE_CREATE || (openFlags & kOpenExclusive) || !existing) return reply.error(EEXIST);
    if (existing->directory) return reply.error(EISDIR);
    // The peer expects both records back to back in one reply. A braced list is evaluated from
    // left to right, so the lookup is counted first and the handle opened after it.
    struct {
      fuse::fuse_entry_out entry;
      fuse::fuse_open_out open;
    } out{entry(*existing), {openHandle(*existing), 0, 0}};
    return reply.record(out);
  }
  if (nodes_.size() >= settings_.maximumNodes) return reply.error(ENOSPC);
  if (S_ISDIR(mode) && directory->nlink >= kMaximumLinks) return reply.error(EMLINK);
  Node& node = makeNode(mode, request.header());
  node.rdev = rdev;
  if (opcode == fuse_opcode::FUSE_SYMLINK) {
    // Comparing with the remaining space avoids an overflowing sum, but relies on usedBytes_ not
    // exceeding capacityBytes. Nothing has been charged or linked yet, so erasing the node undoes
    // it completely.
    if (target.size() > settings_.capacityBytes - usedBytes_) {
      nodes_.erase(node.id);
      return reply.error(ENOSPC);
    }
    usedBytes_ += target.size();
    node.data.assign(target);
  }
  // Must precede entry, which copies the attributes: the reply then shows the final link count, 1
  // for a file and 2 for a directory.
  addEntry(*directory, *name, node);
  if (opcode == fuse_opcode::FUSE_CREATE) {
    struct {
      fuse::fuse_entry_out entry;
      fuse::fuse_open_out open;
    } out{entry(node), {openHandle(node), 0, 0}};
    return reply.record(out);
  }
  reply.record(entry(node));
}

// Serves both unlink and rmdir; directoryWanted tells which, and a node of the other kind is
// refused.
void MemoryFileSystem::unlink(const Request& request, Replier& reply, bool directoryWanted) {
  std::size_t offset = sizeof(fuse::fuse_in_header);
  auto name = request.string(&offset);
  if (!name) return reply.error(EINVAL);
  int error = 0;
  Node* directory = directoryNode(request.header().nodeid, &error);
  if (!directory) return reply.error(error);
  // rmdir gives EINVAL for "." and ENOTEMPTY for "..", while unlink gives EISDIR for both.
  if (*name == "." || *name == "..") return reply.error(directoryWanted ? (*name == "." ? EINVAL : ENOTEMPTY) : EISDIR);
  auto found = directory->directory->byName.find(*name);
  if (found == directory->directory->byName.end()) return reply.error(ENOENT);
  Node* node = find(found->second.node);
  if (!node) return reply.error(ENOENT);
  if (directoryWanted && !node->directory) return reply.error(ENOTDIR);
  if (!directoryWanted && node->directory) return reply.error(EISDIR);
  if (directoryWanted && !node->directory->byName.empty()) return reply.error(ENOTEMPTY);
  // A file that is still open or looked up loses its name here but stays in nodes_, so reads
  // through its handle go on working. The last release or forget then frees it.
  removeEntry(*directory, *name);
  dropIfUnused(*node);
  reply.empty();
}

// All refusals come before the first change, so a failed rename leaves both directories as they
// were. After that an existing target is removed, the entry is moved, and links and times are
// brought up to date.
void MemoryFileSystem::rename(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_rename_in>();
  if (!in) return reply.error(EINVAL);
  std::size_t offset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_rename_in);
  // The old name is stored first and the new one follows it; each read moves offset past its
  // string.
  auto oldName = request.string(&offset);
  auto newName = oldName ? request.string(&offset) : std::nullopt;
  if (!newName) return reply.error(EINVAL);
  if (in->flags & ~kRenameExclusive) return reply.error(EINVAL);
  int error = 0;
  Node* from = directoryNode(request.header().nodeid, &error);
  if (!from) return reply.error(error);
  Node* to = directoryNode(in->newdir, &error);
  if (!to) return reply.error(error);
  if (newName->size() > kMaximumNameLength) return reply.error(ENAMETOOLONG);
  if (!validName(*oldName) || !validName(*newName)) return reply.error(EINVAL);
  auto source = from->directory->byName.find(*oldName);
  if (source == from->directory->byName.end()) return reply.error(ENOENT);
  Node* node = find(source->second.node);
  if (!node) return reply.error(ENOENT);
  Node* replaced = nullptr;
  if (auto target = to->directory->byName.find(*newName); target != to->directory->byName.end()) {
    if (in->flags & kRenameExclusive) return reply.error(EEXIST);
    replaced = find(target->second.node);
    // Two links of one file: nothing to do.
    if (replaced == node) return reply.empty();
    if (replaced && node->directory && !replaced->directory) return reply.error(ENOTDIR);
    if (replaced && !node->directory && replaced->directory) return reply.error(EISDIR);
    // This also rules out replacing the directory the source lies in, since that one holds at
    // least the source; from therefore stays valid below.
    if (replaced && replaced->directory && !replaced->directory->byName.empty()) return reply.error(ENOTEMPTY);
  }
  // A directory cannot move into itself or below itself.
  if (node->directory && isAncestor(node->id, to->id)) return reply.error(EINVAL);
  // Only a directory arriving from another parent adds a link to the target. If it replaces a
  // directory, one link goes and one comes, so the limit does not apply.
  if (node->directory && from != to && to->nlink >= kMaximumLinks && !(replaced && replaced->directory)) {
    return reply.error(EMLINK);
  }
  if (replaced) {
    // With both names in one directory, this erases a neighbour of source in byName, and source
    // has to remain valid for the steps below.
    removeEntry(*to, *newName);
    dropIfUnused(*replaced);
  }
  // Move the entry; the node keeps its link count.
  const auto cookie = source->second.cookie;
  // The index entry goes first, as it points at the key that the next line destroys.
  from->directory->byCookie.erase(cookie);
  from->directory->byName.erase(source);
  // The moved entry gets a fresh cookie and so goes to the end of the listing, even when it is
  // renamed within the same directory.
  const auto newCookie = to->directory->nextCookie++;
  auto [position, inserted] = to->directory->byName.emplace(*newName, Directory::Entry{node->id, newCookie});
  to->directory->byCookie.emplace(newCookie, &position->first);
  // The ".." of a moved directory now counts for the new parent, and parent must follow because
  // lookup, readdir and isAncestor walk by it.
  if (node->directory && from != to) {
    --from->nlink;
    ++to->nlink;
    node->directory->parent = to->id;
  }
  const auto time = now();
  node->ctime = time;
  from->mtime = from->ctime = time;
  to->mtime = to->ctime = time;
  reply.empty();
}

void MemoryFileSystem::link(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_link_in>();
  if (!in) return reply.error(EINVAL);
  std::size_t offset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_link_in);
  auto name = request.string(&offset);
  if (!name) return reply.error(EINVAL);
  int error = 0;
  Node* directory = directoryNode(request.header().nodeid, &error);
  if (!directory) return reply.error(error);
  Node* node = find(in->oldnodeid);
  if (!node) return reply.error(ENOENT);
  // A second link to a directory would give it two parents, while Directory records one and
  // isAncestor needs a tree.
  if (node->directory) return reply.error(EPERM);
  if (name->size() > kMaximumNameLength) return reply.error(ENAMETOOLONG);
  if (!validName(*name)) return reply.error(EEXIST);
  if (directory->directory->byName.count(*name)) return reply.error(EEXIST);
  if (node->nlink >= kMaximumLinks) return reply.error(EMLINK);
  addEntry(*directory, *name, *node);
  // addEntry sets the times of the directory, not those of the linked node, whose link count has
  // changed too.
  node->ctime = now();
  reply.record(entry(*node));
}

void MemoryFileSystem::open(const Request& request, Replier& reply, bool directoryWanted) {
  auto in = request.arguments<fuse::fuse_open_in>();
  if (!in) return reply.error(EINVAL);
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  if (directoryWanted && !node->directory) return reply.error(ENOTDIR);
  // A plain open may take a directory for reading; an access mode other than 0 is refused.
  if (!directoryWanted && node->directory && (in->flags & kOpenAccessMode) != 0) return reply.error(EISDIR);
  // Truncation needs write access as well: flags 0x401 empty the file, while 0x400 alone leaves it
  // as it is.
  if (!directoryWanted && S_ISREG(node->mode) && (in->flags & kOpenTruncate) && (in->flags & kOpenAccessMode) != 0) {
    int error = 0;
    if (!resize(*node, 0, &error)) return reply.error(error);
    node->mtime = node->ctime = now();
  }
  fuse::fuse_open_out out{openHandle(*node), 0, 0};
  reply.record(out);
}

void MemoryFileSystem::read(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_read_in>();
  if (!in) return reply.error(EINVAL);
  Node* node = handleNode(in->fh);
  // A handle that is not open falls back to the node id in the header; write and readdir do the
  // same.
  if (!node) node = find(request.header().nodeid);
  if (!node) return reply.error(EBADF);
  if (node->directory) return reply.error(EISDIR);
  if (!S_ISREG(node->mode)) return reply.error(EINVAL);
  const std::uint64_t size = node->contents.size();
  // A read at or past the end gives 0 bytes, and testing that first keeps the unsigned subtraction
  // from wrapping. With size 10, offset 8 and 4 bytes wanted, the count is 2.
  std::size_t count = in->offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(in->size, size - in->offset));
  // When the request brings a reply buffer, the bytes go directly into it and the reply carries
  // just their count, cut to what the buffer holds.
  if (request.replyBuffer()) {
    count = std::min(count, request.replyBufferSize());
    node->contents.read(in->offset, count, static_cast<char*>(request.replyBuffer()));
    fuse::fuse_reply_buf_out out{static_cast<std::uint32_t>(count), 0};
    return reply.record(out);
  }
  // The pages, and zeros for holes, are gathered in one buffer.
  thread_local std::vector<char> gathered;
  // The vector is kept per thread, so its memory is reused by later reads; resize sets the length
  // for this one.
  gathered.resize(count);
  node->contents.read(in->offset, count, gathered.data());
  reply.send({{gathered.data(), count}});
}

void MemoryFileSystem::write(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_write_in>();
  if (!in) return reply.error(EINVAL);
  constexpr std::size_t payloadOffset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_write_in);
  if (request.size() < payloadOffset) return reply.error(EINVAL);
  // The size the request states is cut to the bytes that came with it. The check above keeps this
  // subtraction from wrapping.
  const std::size_t count = std::min<std::size_t>(in->size, request.size() - payloadOffset);
  Node* node = handleNode(in->fh);
  if (!node) node = find(request.header().nodeid);
  if (!node) return reply.error(EBADF);
  if (node->directory) return reply.error(EISDIR);
  if (!S_ISREG(node->mode)) return reply.error(EINVAL);
  // Written as a subtraction because offset plus count could overflow; the first test makes that
  // subtraction valid.
  if (in->offset > SparseFile::kMaximumSize || count > SparseFile::kMaximumSize - in->offset) {
    return reply.error(EFBIG);
  }
  // Only the pages the write adds take capacity.
  const std::uint64_t added = node->contents.pagesMissing(in->offset, count) * SparseFile::kPageSize;
  // The missing pages are counted before the write, since afterwards they would exist and count as
  // 0. Overwriting present pages adds nothing and so works on a full volume.
  if (added > settings_.capacityBytes - usedBytes_) return reply.error(ENOSPC);
  std::uint64_t offset = in->offset;
  // The payload may arrive in several pieces; offset moves on by the length of each, so they land
  // one after another in the file.
  request.forEachPiece(payloadOffset, count, [&](const char* bytes, std::size_t piece) {
    node->contents.write(offset, bytes, piece);
    offset += piece;
  });
  usedBytes_ += added;
  node->mtime = node->ctime = now();
  fuse::fuse_write_out out{static_cast<std::uint32_t>(count), 0};
  reply.record(out);
}

void MemoryFileSystem::release(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_release_in>();
  if (!in) return reply.error(EINVAL);
  // Unlike read and write there is no fallback to the node id: closing a handle that is not open
  // gives EBADF and leaves the open count alone.
  if (!handleNode(in->fh)) return reply.error(EBADF);
  closeHandle(in->fh);
  reply.empty();
}

void MemoryFileSystem::statfs(Replier& reply) {
  constexpr std::uint32_t blockSize = 4096;
  fuse::fuse_statfs_out out{};
  out.st.blocks = settings_.capacityBytes / blockSize;
  // Rounded down to whole blocks, so 4095 free bytes show as 0 free blocks. No share is held back,
  // hence the same figure for bavail.
  out.st.bfree = (settings_.capacityBytes - usedBytes_) / blockSize;
  out.st.bavail = out.st.bfree;
  out.st.files = settings_.maximumNodes;
  // The minimum keeps the unsigned difference at 0 or above. The root is in nodes_ and takes one
  // of the files.
  out.st.ffree = settings_.maximumNodes - std::min<std::uint64_t>(settings_.maximumNodes, nodes_.size());
  out.st.bsize = blockSize;
  out.st.namelen = kMaximumNameLength;
  out.st.frsize = blockSize;
  reply.record(out);
}

void MemoryFileSystem::setxattr(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_setxattr_in>();
  if (!in) return reply.error(EINVAL);
  std::size_t offset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_setxattr_in);
  auto name = request.string(&offset);
  if (!name) return reply.error(EINVAL);
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  if (name->empty()) return reply.error(EINVAL);
  if (name->size() > kMaximumNameLength) return reply.error(ERANGE);
  // An all-zero header asks for the attribute's removal.
  if (in->size == 0 && in->flags == 0 && in->position == 0 && in->padding == 0) {
    // A zero size with a flag or position set does not come here and goes on to store an empty
    // value.
    if (node->xattrs.erase(*name) == 0) return reply.error(ENODATA);
    node->ctime = now();
    return reply.empty();
  }
  if (in->size > kMaximumXattrSize) return reply.error(E2BIG);
  // offset now stands behind the name, where the value begins. The stated size is checked against
  // the bytes received before the value is allocated and copied.
  if (request.size() < offset || request.size() - offset < in->size) return reply.error(EINVAL);
  const bool exists = node->xattrs.count(*name) != 0;
  // Create refuses a name that exists and replace one that does not; with neither flag the value
  // is set in both cases.
  if ((in->flags & kXattrCreate) && exists) return reply.error(EEXIST);
  if ((in->flags & kXattrReplace) && !exists) return reply.error(ENODATA);
  std::string value(in->size, '\0');
  request.copy(offset, value.data(), in->size);
  node->xattrs[*name] = std::move(value);
  node->ctime = now();
  reply.empty();
}

void MemoryFileSystem::getxattr(const Request& request, Replier& reply, bool list) {
  auto in = request.arguments<fuse::fuse_getxattr_in>();
  if (!in) return reply.error(EINVAL);
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  std::string joined;
  // Points at the joined list or at the stored value itself, so the size check and the reply below
  // serve both cases without copying an attribute.
  const std::string* value = &joined;
  if (list) {
    // Every name ends with a zero byte, the last one too: "a" and "bc" make 5 bytes.
    for (const auto& [name, ignored] : node->xattrs) joined.append(name).push_back('\0');
  } else {
    std::size_t offset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_getxattr_in);
    auto name = request.string(&offset);
    if (!name) return reply.error(EINVAL);
    auto found = node->xattrs.find(*name);
    if (found == node->xattrs.end()) return reply.error(ENODATA);
    value = &found->second;
  }
  // A size of 0 asks how much room is needed, so the length is returned without data. A buffer
  // that is too small gets ERANGE, not a shortened value.
  if (in->size == 0) {
    fuse::fuse_getxattr_out out{static_cast<std::uint32_t>(value->size()), 0};
    return reply.record(out);
  }
  if (in->size < value->size()) return reply.error(ERANGE);
  reply.send({{const_cast<char*>(value->data()), value->size()}});
}

// Offsets are cookies: the peer sends back the cookie of the last entry it took, and the listing
// goes on with the next higher one. "." has 1 and ".." has 2, so nextCookie must start above 2 or
// entries would be skipped.
void MemoryFileSystem::readdir(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_read_in>();
  if (!in) return reply.error(EINVAL);
  Node* directory = handleNode(in->fh);
  if (!directory) directory = find(request.header().nodeid);
  if (!directory) return reply.error(EBADF);
  if (!directory->directory) return reply.error(ENOTDIR);
  // Caps the reply at 1 MiB, however much the request asks for.
  const std::size_t limit = std::min<std::size_t>(in->size, 1 << 20);
  thread_local std::vector<char> buffer;
  buffer.clear();
  // Returns false when the entry does not fit whole. more then ends the listing, and the entry
  // comes first in the next request.
  auto add = [&](const std::string& name, const Node& node, std::uint64_t cookie) {
    const std::size_t size = fuse::fuseDirentSize(name.size());
    if (buffer.size() + size > limit) return false;
    const std::size_t at = buffer.size();
    // The new bytes are zero, so whatever the entry size holds beyond the name is sent as zeros.
    buffer.resize(at + size, '\0');
    // The shift turns the file type into the directory-entry type: 0040000 becomes 4 for a
    // directory, 0100000 becomes 8 for a regular file.
    fuse::fuse_dirent dirent{node.id, cookie, static_cast<std::uint32_t>(name.size()), (node.mode & S_IFMT) >> 12};
    std::memcpy(buffer.data() + at, &dirent, sizeof dirent);
    std::memcpy(buffer.data() + at + sizeof dirent, name.data(), name.size());
    return true;
  };
  bool more = true;
  if (in->offset < 1) more = add(".", *directory, 1);
  if (more && in->offset < 2) {
    Node* parent = find(directory->directory->parent);
    more = add("..", parent ? *parent : *directory, 2);
  }
  const auto& byCookie = directory->directory->byCookie;
  // upper_bound needs no entry with the given cookie, so a listing goes on correctly when the last
  // entry returned has been removed meanwhile: after 5 it takes the lowest cookie above 5.
  for (auto it = byCookie.upper_bound(std::max<std::uint64_t>(in->offset, 2)); more && it != byCookie.end(); ++it) {
    const auto& entry = directory->directory->byName.at(*it->second);
    Node* node = find(entry.node);
    if (node) more = add(*it->second, *node, it->first);
  }
  // An empty reply tells the peer that the directory has been read to its end.
  reply.send({{buffer.data(), buffer.size()}});
}

void MemoryFileSystem::setVolumeName(const Request& request, Replier& reply) {
  std::size_t offset = sizeof(fuse::fuse_in_header);
  auto name = request.string(&offset);
  if (!name) return reply.error(EINVAL);
  // Changes the name volumeName returns; settings_ keeps the one given at the start.
  volumeName_ = std::move(*name);
  reply.empty();
}

// Lists the nodes the peer still refers to by lookups or open handles, unlinked ones included. It
// takes the lock itself and returns copies, so the result stays usable after the lock is gone.
std::vector<MemoryFileSystem::Held> MemoryFileSystem::held() const {
  std::lock_guard lock(mutex_);
  std::vector<Held> result;
  for (const auto& [id, node] : nodes_) {
    if (id != 1 && (node->lookups > 0 || node->opens > 0)) result.push_back({id, node->lookups, node->opens});
  }
  return result;
}

}  // namespace quarn::examples
