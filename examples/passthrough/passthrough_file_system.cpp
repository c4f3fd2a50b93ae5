/*
 * Answers FUSE requests from a host folder that is opened once and held as folder_. A lookup turns
 * a name into a node id with a path relative to that folder, and the id lives until its lookups
 * are forgotten. Operations on a node resolve its path again from folder_, while open stores a
 * descriptor in handles_ that read and readdir use until the release. Requests that would change
 * the tree get EROFS. handle takes the one lock and passes each request on, so the other methods
 * share the tables without locking.
 */
#include "examples/passthrough/passthrough_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quarn::examples {
namespace {

using fuse::fuse_opcode;

// The two low bits hold the access mode. O_RDONLY is 0, so a bit set here asks for writing.
constexpr std::uint32_t kOpenAccessMode = 0x3;
// The largest reply this file system builds itself (READ without a region).
constexpr std::size_t kMaximumInlineRead = 1 << 20;

// A slash would make one name several path components once it is joined to its directory's path.
// "." and ".." pass this test, so lookup deals with them first.
bool validName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos;
}

}  // namespace

PassthroughFileSystem::PassthroughFileSystem(const std::string& folder) {
  // O_PATH gives a fixed starting point for later opens, which stays on the same folder even if
  // that is renamed on the host.
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) throw std::system_error(errno, std::generic_category(), "opening " + folder);
  struct stat status {};
  if (::fstat(folder_, &status) != 0) throw std::system_error(errno, std::generic_category(), "reading " + folder);
  // The root is node 1 with the path ".", and forget never removes it. Its identity is entered
  // too, so that a lookup leading back to the folder finds node 1 instead of making a second node.
  nodes_.emplace(1, Node{".", status.st_dev, status.st_ino, 1});
  byIdentity_.emplace(Identity{status.st_dev, status.st_ino}, 1);
}

PassthroughFileSystem::~PassthroughFileSystem() {
  for (auto& handle : handles_) {
    if (handle.fd >= 0) ::close(handle.fd);
  }
  ::close(folder_);
}

// The kernel resolves the path and refuses one that would leave folder_ or pass through a symbolic
// link. For a link as the last component the flags decide: with O_PATH the descriptor refers to
// the link itself, without it the call fails with ELOOP. Failure returns -1 with errno set.
int PassthroughFileSystem::openBeneath(const std::string& path, int flags) const {
  // The mode must stay zero, because openat2 rejects another value with EINVAL when no file is
  // being created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder_, path.c_str(), &how, sizeof how));
}

bool PassthroughFileSystem::statBeneath(const std::string& path, struct stat* out) const {
  // O_PATH needs no read permission on the file and does not really open a FIFO or device, so all
  // of them can be examined.
  const int fd = openBeneath(path, O_PATH);
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, out) == 0;
  // Callers read errno after a false result, and close may overwrite it.
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

PassthroughFileSystem::Node* PassthroughFileSystem::find(std::uint64_t id) {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

// Nodes are keyed by device and inode, so hard links share one id: looking up a and then its link
// b returns the same id with a count of 2 and the path b. Each call adds one lookup that forget
// has to take back.
std::uint64_t PassthroughFileSystem::nodeFor(const std::string& path, const struct stat& status) {
  const Identity identity{status.st_dev, status.st_ino};
  auto found = byIdentity_.find(identity);
  if (found != byIdentity_.end()) {
    Node& node = nodes_.at(found->second);
    if (found->second != 1) node.path = path;  // the name it was last found by
    ++node.lookups;
    return found->second;
  }
  // Ids only count up, so an id that was forgotten never comes to mean another file.
  const auto id = nextNode_++;
  nodes_.emplace(id, Node{path, status.st_dev, status.st_ino, 1});
  byIdentity_.emplace(identity, id);
  return id;
}

void PassthroughFileSystem::forget(std::uint64_t id, std::uint64_t count) {
  Node* node = find(id);
  if (!node || id == 1) return;
  // The count is capped so that it cannot wrap: forgetting 5 of 2 lookups leaves 0.
  node->lookups -= std::min(node->lookups, count);
  if (node->lookups == 0) {
    // Both maps must lose the node together, as nodeFor expects each identity to have a node. This
    // entry goes first because its key is read from the node that the next line destroys.
    byIdentity_.erase(Identity{node->device, node->inode});
    nodes_.erase(id);
  }
}

// Takes over the descriptor and returns its slot's position plus one, which leaves 0 to mean no
// handle and the end of the free list. After handles 1 and 2 are given out and 1 is closed, the
// next open gets 1 again. A handle doesn't refer to its node, so it outlives a forget.
std::uint64_t PassthroughFileSystem::openHandle(int fd) {
  std::uint64_t handle;
  if (freeHandle_ != 0) {
    handle = freeHandle_;
    freeHandle_ = handles_[handle - 1].nextFree;
  } else {
    handles_.emplace_back();
    handle = handles_.size();
  }
  handles_[handle - 1].fd = fd;
  handles_[handle - 1].entries.clear();
  return handle;
}

// Null for 0, for a number past the table and for a slot already closed, whose descriptor is -1.
PassthroughFileSystem::Handle* PassthroughFileSystem::handleOf(std::uint64_t handle) {
  if (handle == 0 || handle > handles_.size() || handles_[handle - 1].fd < 0) return nullptr;
  return &handles_[handle - 1];
}

void PassthroughFileSystem::closeHandle(std::uint64_t handle) {
  Handle* slot = handleOf(handle);
  if (!slot) return;
  ::close(slot->fd);
  slot->fd = -1;
  slot->entries.clear();
  // The slot itself stays in the table for reuse, so a long listing's memory is given up here.
  slot->entries.shrink_to_fit();
  slot->nextFree = freeHandle_;
  freeHandle_ = handle;
}

fuse::fuse_attr PassthroughFileSystem::attributes(const struct stat& status) {
  fuse::fuse_attr attr{};
  // The host's inode number, as the listings give it too.
  attr.ino = status.st_ino;
  attr.size = static_cast<std::uint64_t>(status.st_size);
  attr.blocks = static_cast<std::uint64_t>(status.st_blocks);
  attr.atime = status.st_atim.tv_sec;
  attr.atimensec = static_cast<std::int32_t>(status.st_atim.tv_nsec);
  attr.mtime = status.st_mtim.tv_sec;
  attr.mtimensec = static_cast<std::int32_t>(status.st_mtim.tv_nsec);
  attr.ctime = status.st_ctim.tv_sec;
  attr.ctimensec = static_cast<std::int32_t>(status.st_ctim.tv_nsec);
  // The host's stat structure has no creation time, so the change time is reported in its place.
  attr.crtime = status.st_ctim.tv_sec;
  attr.crtimensec = static_cast<std::int32_t>(status.st_ctim.tv_nsec);
  attr.mode = status.st_mode;
  attr.nlink = static_cast<std::uint32_t>(status.st_nlink);
  attr.uid = status.st_uid;
  attr.gid = status.st_gid;
  attr.rdev = static_cast<std::uint32_t>(status.st_rdev);
  attr.blksize = static_cast<std::uint32_t>(status.st_blksize);
  return attr;
}

void PassthroughFileSystem::handle(const Request& request, Replier& reply) {
  std::lock_guard lock(mutex_);
  switch (request.opcode()) {
    case fuse_opcode::FUSE_INIT: {
      auto in = request.arguments<fuse::fuse_init_in>();
      if (!in) return reply.error(EINVAL);
      fuse::fuse_init_out out{};
      out.major = fuse::kKernelVersion;
      out.minor = fuse::kKernelMinorVersion;
      out.max_readahead = in->max_readahead;
      // Lets requests bring a region for the reply, which read fills directly. It still serves
      // requests that come without one.
      out.flags = fuse::FUSEInitFlags::replyBuffers;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 1 << 20;
      return reply.record(out);
    }
    case fuse_opcode::FUSE_DESTROY:
    case fuse_opcode::FUSE_FSYNC:
    case fuse_opcode::FUSE_FSYNCDIR: return reply.empty();
    case fuse_opcode::FUSE_FORGET:
    case fuse_opcode::FUSE_BATCH_FORGET:
      // The protocol has no answer to a forget, so nothing is sent.
      return request.forEachForgotten([this](std::uint64_t node, std::uint64_t lookups) { forget(node, lookups); });
    case fuse_opcode::FUSE_LOOKUP: return lookup(request, reply);
    case fuse_opcode::FUSE_GETATTR: return getattr(request, reply);
    case fuse_opcode::FUSE_READLINK: return readlink(request, reply);
    case fuse_opcode::FUSE_OPEN: return open(request, reply, false);
    case fuse_opcode::FUSE_OPENDIR: return open(request, reply, true);
    case fuse_opcode::FUSE_READ: return read(request, reply);
    case fuse_opcode::FUSE_READDIR: return readdir(request, reply);
    case fuse_opcode::FUSE_RELEASE:
    case fuse_opcode::FUSE_RELEASEDIR: {
      auto in = request.arguments<fuse::fuse_release_in>();
      if (!in) return reply.error(EINVAL);
      // closeHandle silently ignores an unknown handle, so the error has to be raised before it is
      // called.
      if (!handleOf(in->fh)) return reply.error(EBADF);
      closeHandle(in->fh);
      return reply.empty();
    }
    case fuse_opcode::FUSE_STATFS: return statfs(reply);
    case fuse_opcode::FUSE_GETXATTR: return xattr(request, reply, false);
    case fuse_opcode::FUSE_LISTXATTR: return xattr(request, reply, true);
    case fuse_opcode::FUSE_ACCESS: {
      auto in = request.arguments<fuse::fuse_access_in>();
      if (!in) return reply.error(EINVAL);
      // Bit 2 is W_OK. Other checks succeed without asking the host, whose own refusal then shows
      // when the file is opened.
      return (in->mask & 2) ? reply.error(EROFS) : reply.empty();
    }
    case fuse_opcode::FUSE_SETATTR:
    case fuse_opcode::FUSE_SYMLINK:
    case fuse_opcode::FUSE_MKNOD:
    case fuse_opcode::FUSE_MKDIR:
    case fuse_opcode::FUSE_UNLINK:
    case fuse_opcode::FUSE_RMDIR:
    case fuse_opcode::FUSE_RENAME:
    case fuse_opcode::FUSE_LINK:
    case fuse_opcode::FUSE_WRITE:
    case fuse_opcode::FUSE_CREATE:
    case fuse_opcode::FUSE_SETXATTR:
    case fuse_opcode::FUSE_SETVOLNAME: return reply.error(EROFS);
    default: return reply.error(ENOSYS);
  }
}

void PassthroughFileSystem::lookup(const Request& request, Replier& reply) {
  std::size_t offset = sizeof(fuse::fuse_in_header);
  auto name = request.string(&offset);
  Node* directory = find(request.header().nodeid);
  if (!name) return reply.error(EINVAL);
  if (!directory) return reply.error(ENOENT);
  std::string path;
  if (*name == ".") {
    path = directory->path;
  } else if (*name == "..") {
    // The parent comes from the text of the path: "a/b" gives "a", while "a" and the root itself
    // give ".", so ".." stops at the served folder.
    const auto slash = directory->path.rfind('/');
    path = slash == std::string::npos ? "." : directory->path.substr(0, slash);
  } else {
    if (!validName(*name)) return reply.error(*name == "" ? EINVAL : ENAMETOOLONG);
    // Children of the root are stored without a leading "./", as "docs" and then "docs/a".
    path = directory->path == "." ? *name : directory->path + "/" + *name;
  }
  struct stat status {};
  // A link in last place is opened as itself, so ELOOP means that a directory on the way has been
  // replaced by a link. The name no longer exists there.
  if (!statBeneath(path, &status)) return reply.error(errno == ELOOP ? ENOENT : errno);
  fuse::fuse_entry_out out{};
  // Counted only once the stat has succeeded, because a failed lookup gives the caller nothing to
  // forget.
  out.nodeid = nodeFor(path, status);
  out.entry_valid = 1;
  out.attr_valid = 1;
  out.attr = attributes(status);
  reply.record(out);
}

void PassthroughFileSystem::getattr(const Request& request, Replier& reply) {
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  struct stat status {};
  // The path is resolved anew each time, so a file removed on the host since its lookup gives
  // ENOENT.
  if (!statBeneath(node->path, &status)) return reply.error(errno);
  fuse::fuse_attr_out out{};
  out.attr_valid = 1;
  out.attr = attributes(status);
  reply.record(out);
}

void PassthroughFileSystem::readlink(const Request& request, Replier& reply) {
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  const int fd = openBeneath(node->path, O_PATH);
  if (fd < 0) return reply.error(errno);
  char target[4096];
  // The empty name makes the call read the link that the descriptor refers to. The result has no
  // terminating null, so the length goes with it.
  const ssize_t length = ::readlinkat(fd, "", target, sizeof target);
  const int error = errno;
  ::close(fd);
  // For a descriptor that is not a link Linux reports ENOENT, where readlink on a path would give
  // EINVAL.
  if (length < 0) return reply.error(error == ENOENT ? EINVAL : error);
  reply.send({{target, static_cast<std::size_t>(length)}});
}

void PassthroughFileSystem::open(const Request& request, Replier& reply, bool directory) {
  auto in = request.arguments<fuse::fuse_open_in>();
  if (!in) return reply.error(EINVAL);
  if (in->flags & kOpenAccessMode) return reply.error(EROFS);
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer while the lock is held.
  const int fd = openBeneath(node->path, O_RDONLY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return reply.error(errno == ELOOP ? EINVAL : errno);
  const auto handle = openHandle(fd);
  if (directory) {
    // The listing is read once, so its cookies (positions) stay valid.
    const int listing = ::dup(fd);
    // The stream takes over its descriptor and closedir closes it, so it gets a duplicate and the
    // handle keeps its own.
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!stream) {
      const int error = errno;
      if (listing >= 0) ::close(listing);
      // The slot was already taken, so a failed listing has to give it back along with the
      // descriptor.
      closeHandle(handle);
      return reply.error(error);
    }
    auto& entries = handles_[handle - 1].entries;
    while (dirent* entry = ::readdir(stream)) entries.push_back({entry->d_name, entry->d_ino, entry->d_type});
    ::closedir(stream);
  }
  fuse::fuse_open_out out{handle, 0, 0};
  reply.record(out);
}

void PassthroughFileSystem::read(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_read_in>();
  if (!in) return reply.error(EINVAL);
  Handle* handle = handleOf(in->fh);
  if (!handle) return reply.error(EBADF);
  if (request.replyBuffer()) {
    // The region may be smaller than the size asked for. The reply then carries only the count,
    // which is 0 at the end of the file.
    const std::size_t wanted = std::min<std::size_t>(in->size, request.replyBufferSize());
    const ssize_t got = ::pread(handle->fd, request.replyBuffer(), wanted, static_cast<off_t>(in->offset));
    if (got < 0) return reply.error(errno);
    fuse::fuse_reply_buf_out out{static_cast<std::uint32_t>(got), 0};
    return reply.record(out);
  }
  thread_local std::vector<char> buffer;
  buffer.resize(std::min<std::size_t>(in->size, kMaximumInlineRead));
  const ssize_t got = ::pread(handle->fd, buffer.data(), buffer.size(), static_cast<off_t>(in->offset));
  if (got < 0) return reply.error(errno);
  reply.send({{buffer.data(), static_cast<std::size_t>(got)}});
}

void PassthroughFileSystem::readdir(const Request& request, Replier& reply) {
  auto in = request.arguments<fuse::fuse_read_in>();
  if (!in) return reply.error(EINVAL);
  Handle* handle = handleOf(in->fh);
  if (!handle) return reply.error(EBADF);
  const std::size_t limit = std::min<std::size_t>(in->size, 1 << 20);
  thread_local std::vector<char> buffer;
  buffer.clear();
  // The cookie of an entry is its position plus one.
  for (std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(in->offset, handle->entries.size()));
       index < handle->entries.size(); ++index) {
    const auto& [name, inode, type] = handle->entries[index];
    const std::size_t size = fuse::fuseDirentSize(name.size());
    // Only whole entries are sent. If entries 0 to 2 fit, the last one carries cookie 3, and a
    // request with offset 3 resumes at index 3.
    if (buffer.size() + size > limit) break;
    const std::size_t at = buffer.size();
    // Filled with zeros so that space left after the name holds no bytes from an earlier reply.
    buffer.resize(at + size, '\0');
    fuse::fuse_dirent dirent{inode, index + 1, static_cast<std::uint32_t>(name.size()), type};
    std::memcpy(buffer.data() + at, &dirent, sizeof dirent);
    std::memcpy(buffer.data() + at + sizeof dirent, name.data(), name.size());
  }
  reply.send({{buffer.data(), buffer.size()}});
}

void PassthroughFileSystem::statfs(Replier& reply) {
  struct statvfs status {};
  if (::fstatvfs(folder_, &status) != 0) return reply.error(errno);
  fuse::fuse_statfs_out out{};
  out.st.blocks = status.f_blocks;
  out.st.bfree = status.f_bfree;
  out.st.bavail = status.f_bavail;
  out.st.files = status.f_files;
  out.st.ffree = status.f_ffree;
  out.st.bsize = static_cast<std::uint32_t>(status.f_bsize);
  out.st.namelen = static_cast<std::uint32_t>(status.f_namemax);
  out.st.frsize = static_cast<std::uint32_t>(status.f_frsize);
  reply.record(out);
}

// Serves both the value of one attribute and the list of names. A size of 0 asks only for the
// length, which is answered in a record instead of data.
void PassthroughFileSystem::xattr(const Request& request, Replier& reply, bool list) {
  auto in = request.arguments<fuse::fuse_getxattr_in>();
  if (!in) return reply.error(EINVAL);
  Node* node = find(request.header().nodeid);
  if (!node) return reply.error(ENOENT);
  std::string name;
  if (!list) {
    std::size_t offset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_getxattr_in);
    auto text = request.string(&offset);
    if (!text) return reply.error(EINVAL);
    name = std::move(*text);
  }
  // Only files and folders can be opened to read their attributes; links
  // and special files have none here.
  const int fd = openBeneath(node->path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    // A node that can't be opened is listed as having no attributes, in whichever form the caller
    // asked for.
    if (list) return in->size == 0 ? reply.record(fuse::fuse_getxattr_out{0, 0}) : reply.empty();
    return reply.error(ENODATA);
  }
  thread_local std::vector<char> buffer;
  buffer.resize(std::min<std::size_t>(in->size, 1 << 16));
  // Given a null buffer and size 0, the host returns the length needed. A buffer that is too small
  // fails with ERANGE, which is passed on.
  const ssize_t length = list ? ::flistxattr(fd, in->size ? buffer.data() : nullptr, in->size ? buffer.size() : 0)
                              : ::fgetxattr(fd, name.c_str(), in->size ? buffer.data() : nullptr,
                                            in->size ? buffer.size() : 0);
  const int error = errno;
  ::close(fd);
  if (length < 0) return reply.error(error);
  if (in->size == 0) return reply.record(fuse::fuse_getxattr_out{static_cast<std::uint32_t>(length), 0});
  reply.send({{buffer.data(), static_cast<std::size_t>(length)}});
}

}  // namespace quarn::examples
