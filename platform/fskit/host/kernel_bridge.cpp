#define FUSE_USE_VERSION 314
#include "platform/fskit/host/kernel_bridge.h"

#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/dispatch/queue.h"
#include "platform/fskit/call_cancellation.h"
#include "platform/fskit/host/host_log.h"
#include "platform/fskit/host/kernel_attributes.h"
#include "platform/fskit/host/read_ahead.h"
#include "platform/memory/shared_memory.h"

namespace quarn::fskit::host {

KernelBridgeError::KernelBridgeError(const std::string& call, const std::string& mountPoint, int error)
    : std::runtime_error(fmt::format("{} {}: {}", call, mountPoint, std::strerror(error))), error_(error) {}

namespace {

// The largest payload of a request, which libfuse offers the kernel: 256
// pages.
std::size_t largestPayload() { return 256 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// libfuse reads a whole request into the buffer it is given: its size must
// hold the largest request, its payload and one page of header.
std::size_t receiveBufferSize() { return largestPayload() + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Threads that read the device. Few are needed: handing a request to the
// volume never waits for its answer.
constexpr int kReceivers = 4;

// Options of the kernel and of libfuse's mount that a mount command may
// pass on; everything else has no meaning here.
bool isKernelOption(const std::string& option) {
  static const std::set<std::string> plain = {"ro", "rw", "nosuid", "suid", "nodev", "dev", "noexec", "exec",
                                              "noatime", "atime", "sync", "async", "dirsync", "allow_other",
                                              "allow_root", "auto_unmount"};
  if (plain.contains(option)) return true;
  return option.starts_with("max_read=") || option.starts_with("blksize=");
}

// fuse_opt splits at commas and reads backslashes: both are escaped.
std::string escaped(const std::string& value) {
  std::string text;
  for (char c : value) {
    if (c == ',' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return text;
}

// The kernel takes an error number from 1 to 511 and refuses any other
// reply error, which would leave the request unanswered and its caller
// waiting for ever; a volume's error outside that range reaches the caller
// as EIO.
void replyFailure(fuse_req_t req, int error) {
  fuse_reply_err(req, error > 0 && error < 512 ? error : EIO);
}

// Every reply goes to the device through here. The kernel refuses a reply
// it cannot take (EINVAL: an error number outside its range, a header that
// does not match) and then keeps its request, and the caller, waiting: such
// a request is answered again, with EIO.
ssize_t writeReply(int device, iovec* parts, int count, void*) {
  const ssize_t written = ::writev(device, parts, count);
  if (written >= 0 || errno != EINVAL || count < 1 || parts[0].iov_len < sizeof(fuse_out_header)) return written;
  const int refusal = errno;
  fuse_out_header refused{};
  std::memcpy(&refused, parts[0].iov_base, sizeof refused);
  if (refused.unique != 0 && refused.error != -EIO) {
    hostLog().error("The kernel refused the answer to request %llu (error %d); it is answered EIO instead",
                    static_cast<unsigned long long>(refused.unique), refused.error);
    const fuse_out_header failure{sizeof(fuse_out_header), -EIO, refused.unique};
    (void)!::write(device, &failure, sizeof failure);
  }
  errno = refusal;
  return -1;
}

ssize_t readRequest(int device, void* buffer, std::size_t size, void*) { return ::read(device, buffer, size); }

Caller callerOf(fuse_req_t req) {
  const fuse_ctx* context = fuse_req_ctx(req);
  return Caller{context->uid, context->gid, context->pid};
}

// The requests handed to the volume and not yet let go of: the session
// lives until the last one is, since each may still be answered.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;

  void enter() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void leave() {
    std::lock_guard lock(mutex);
    if (--count == 0) idle.notify_all();
  }
  bool waitUntilIdle(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, limit, [&] { return count == 0; });
  }
};

// One kernel request on its way through the volume. Exactly one of the
// volume's answer and the kernel's interrupt claims it and replies; the
// other leaves the request alone (it may be gone already).
struct Pending {
  Pending(fuse_req_t request, InFlight& inFlight) : req(request), inFlight_(inFlight) { inFlight_.enter(); }
  ~Pending() { inFlight_.leave(); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  fuse_req_t req;
  InFlight& inFlight_;
  std::atomic<bool> claimed{false};
  // The interrupt callback's reference, released by whoever claims.
  std::shared_ptr<Pending>* registration = nullptr;
  // Tells the volume when the caller went away.
  const std::shared_ptr<FSCallCancellation> cancellation = std::make_shared<FSCallCancellation>();
};

bool take(Pending& pending) {
  if (pending.claimed.exchange(true)) return false;
  // Waits out an interrupt callback running right now; none runs after.
  fuse_req_interrupt_func(pending.req, nullptr, nullptr);
  delete std::exchange(pending.registration, nullptr);
  return true;
}

// The volume's answer claims the request.
bool claim(Pending& pending) {
  if (!take(pending)) return false;
  pending.cancellation->finish();
  return true;
}

void onInterrupt(fuse_req_t, void* data) {
  auto pending = *static_cast<std::shared_ptr<Pending>*>(data);
  if (pending->claimed.load()) return;
  // Never answered here: libfuse holds the request's lock around this call
  // and may free the request with the answer.
  dispatch::Queue::global().async([pending] {
    if (!take(*pending)) return;
    fuse_reply_err(pending->req, EINTR);
    // The volume stops waiting for the server and lets go of what the call
    // holds, so that a server that never answers blocks nobody else.
    pending->cancellation->cancel();
  });
}

// Starts watching for the kernel's interrupt; null when the request was
// interrupted already (then it is answered EINTR and must not be served).
std::shared_ptr<Pending> begin(fuse_req_t req);

}  // namespace

struct KernelBridge::Session {
  VolumeHost& host;
  KernelMountOptions options;
  fuse_session* session = nullptr;
  std::atomic<bool> unmounted{false};
  InFlight inFlight;

  // Open directories belong to the session: the kernel drops the release of
  // a directory closed just before an unmount, so the session frees what is
  // left when it ends.
  std::mutex directoriesLock;
  // A listing under way shares its directory's handle: it may end after the
  // kernel closed the directory.
  std::unordered_map<std::uint64_t, std::shared_ptr<DirectoryHandle>> directories;

  std::uint64_t openDirectory() {
    auto handle = std::make_shared<DirectoryHandle>();
    const auto key = reinterpret_cast<std::uint64_t>(handle.get());
    std::lock_guard lock(directoriesLock);
    directories.emplace(key, std::move(handle));
    return key;
  }

  std::shared_ptr<DirectoryHandle> directory(std::uint64_t key) {
    std::lock_guard lock(directoriesLock);
    auto found = directories.find(key);
    return found == directories.end() ? nullptr : found->second;
  }

  void closeDirectory(std::uint64_t key) {
    std::lock_guard lock(directoriesLock);
    directories.erase(key);
  }

  Session(VolumeHost& h, KernelMountOptions o) : host(h), options(std::move(o)) {}

  static Session& of(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }

  fuse_entry_param entryParameters(const Entry& entry) const {
    fuse_entry_param parameters{};
    parameters.ino = entry.node;
    parameters.attr = entry.attributes;
    parameters.attr_timeout = timeout(entry.validity, options.attributeTimeout);
    parameters.entry_timeout = timeout(entry.validity, options.entryTimeout);
    return parameters;
  }

  // The seconds the kernel may keep what the volume handed out: as long as
  // the volume said it stays true, else the mount's default.
  static double timeout(const std::optional<std::chrono::nanoseconds>& validity, double fallback) {
    return validity ? std::chrono::duration<double>(*validity).count() : fallback;
  }

  // Answers an entry; the kernel's lookup is given back when it refused
  // the answer or the request was interrupted meanwhile.
  void replyEntry(const std::shared_ptr<Pending>& pending, Outcome<Entry> entry) {
    if (!claim(*pending)) {
      if (entry) host.forget(entry->node, 1);
      return;
    }
    if (!entry) {
      replyFailure(pending->req, entry.error());
      return;
    }
    const fuse_entry_param parameters = entryParameters(*entry);
    if (fuse_reply_entry(pending->req, &parameters) != 0) host.forget(entry->node, 1);
  }

  void replyDone(const std::shared_ptr<Pending>& pending, const Outcome<Done>& done) {
    if (!claim(*pending)) return;
    if (done) {
      fuse_reply_err(pending->req, 0);
    } else {
      replyFailure(pending->req, done.error());
    }
  }

  void replyAttributes(const std::shared_ptr<Pending>& pending, const Outcome<NodeAttributes>& attributes) {
    if (!claim(*pending)) return;
    if (!attributes) {
      replyFailure(pending->req, attributes.error());
      return;
    }
    fuse_reply_attr(pending->req, &attributes->values, timeout(attributes->validity, options.attributeTimeout));
  }
};

namespace {

using Session = KernelBridge::Session;

std::shared_ptr<Pending> begin(fuse_req_t req) {
  auto pending = std::make_shared<Pending>(req, Session::of(req).inFlight);
  pending->registration = new std::shared_ptr<Pending>(pending);
  fuse_req_interrupt_func(req, onInterrupt, pending->registration);
  if (pending->claimed.load()) return nullptr;
  // The volume's calls made for this request, until the next request, can
  // be cancelled with it (the receiving thread serves one at a time).
  FSCallCancellation::bindCurrent(pending->cancellation);
  return pending;
}


std::string nameOf(const char* name) { return name ? std::string(name) : std::string(); }

void opInit(void*, fuse_conn_info* connection) {
  // Payloads must arrive in the buffer the request was read into.
  connection->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Readdir-plus would hand out entries the kernel may never look up.
  connection->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  // The kernel keeps the narrower of this and the window the mount has by
  // now, which the host widened where it could.
  connection->max_readahead = static_cast<unsigned>(largestPayload());
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.lookup(parent, nameOf(name), callerOf(req),
                      [&session, pending](Outcome<Entry> entry) { session.replyEntry(pending, std::move(entry)); });
}

void opForget(fuse_req_t req, fuse_ino_t node, std::uint64_t lookups) {
  Session::of(req).host.forget(node, lookups);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  Session& session = Session::of(req);
  for (std::size_t i = 0; i < count; ++i) session.host.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.getattr(node, callerOf(req), [&session, pending](Outcome<NodeAttributes> attributes) {
    session.replyAttributes(pending, attributes);
  });
}

void opSetattr(fuse_req_t req, fuse_ino_t node, struct stat* values, int toSet, fuse_file_info*) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.setattr(node, *values, toSet, callerOf(req), [&session, pending](Outcome<NodeAttributes> attributes) {
    session.replyAttributes(pending, attributes);
  });
}

void opReadlink(fuse_req_t req, fuse_ino_t node) {
  auto pending = begin(req);
  if (!pending) return;
  Session::of(req).host.readlink(node, callerOf(req), [pending](Outcome<std::string> contents) {
    if (!claim(*pending)) return;
    if (!contents) {
      replyFailure(pending->req, contents.error());
      return;
    }
    fuse_reply_readlink(pending->req, contents->c_str());
  });
}

void makeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t device = 0) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.make(parent, nameOf(name), mode, device, callerOf(req),
                    [&session, pending](Outcome<Entry> entry) { session.replyEntry(pending, std::move(entry)); });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t device) {
  makeEntry(req, parent, name, mode, device);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  makeEntry(req, parent, name, S_IFDIR | (mode & 07777));
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.symlink(nameOf(target), parent, nameOf(name), callerOf(req),
                       [&session, pending](Outcome<Entry> entry) { session.replyEntry(pending, std::move(entry)); });
}

void opLink(fuse_req_t req, fuse_ino_t node, fuse_ino_t newParent, const char* newName) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.link(node, newParent, nameOf(newName), callerOf(req),
                    [&session, pending](Outcome<Entry> entry) { session.replyEntry(pending, std::move(entry)); });
}

void opRemove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.remove(parent, nameOf(name), callerOf(req),
                      [&session, pending](Outcome<Done> done) { session.replyDone(pending, done); });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.rename(parent, nameOf(name), newParent, nameOf(newName), flags, callerOf(req),
                      [&session, pending](Outcome<Done> done) { session.replyDone(pending, done); });
}

void opOpen(fuse_req_t req, fuse_ino_t node, fuse_file_info* info) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  const fuse_file_info opened = *info;
  const Caller caller = callerOf(req);
  session.host.open(node, info->flags, caller, [&session, pending, opened, node, caller](Outcome<Done> done) {
    if (!claim(*pending)) {
      // The kernel never got the open: it will send no release for it.
      if (done) session.host.release(node, opened.flags, caller, [](Outcome<Done>) {});
      return;
    }
    if (!done) {
      replyFailure(pending->req, done.error());
      return;
    }
    if (fuse_reply_open(pending->req, &opened) != 0) {
      session.host.release(node, opened.flags, caller, [](Outcome<Done>) {});
    }
  });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  const fuse_file_info opened = *info;
  const Caller caller = callerOf(req);
  session.host.make(parent, nameOf(name), S_IFREG | (mode & 07777), 0, caller,
                    [&session, pending, opened, caller](Outcome<Entry> entry) {
                      if (!entry) {
                        session.replyEntry(pending, std::move(entry));
                        return;
                      }
                      const Entry made = *entry;
                      const auto madeAt = std::chrono::steady_clock::now();
                      // A file just made has nothing to truncate.
                      session.host.open(made.node, opened.flags & ~O_TRUNC, caller,
                                        [&session, pending, opened, caller, made, madeAt](Outcome<Done> done) {
                                          const KernelNode node = made.node;
                                          // The entry's validity ran on while the file was opened.
                                          Entry answered = made;
                                          if (answered.validity) {
                                            answered.validity = std::max(
                                                *answered.validity - (std::chrono::steady_clock::now() - madeAt),
                                                std::chrono::nanoseconds::zero());
                                          }
                                          if (!claim(*pending)) {
                                            if (done) session.host.release(node, opened.flags, caller, [](Outcome<Done>) {});
                                            session.host.forget(node, 1);
                                            return;
                                          }
                                          if (!done) {
                                            session.host.forget(node, 1);
                                            replyFailure(pending->req, done.error());
                                            return;
                                          }
                                          const fuse_entry_param parameters =
                                              session.entryParameters(answered);
                                          if (fuse_reply_create(pending->req, &parameters, &opened) != 0) {
                                            session.host.release(node, opened.flags, caller, [](Outcome<Done>) {});
                                            session.host.forget(node, 1);
                                          }
                                        });
                    });
}

void opRelease(fuse_req_t req, fuse_ino_t node, fuse_file_info* info) {
  auto pending = begin(req);
  if (!pending) return;
  Session::of(req).host.release(node, info->flags, callerOf(req), [pending](Outcome<Done> done) {
    if (!done) hostLog().error("Closing an item failed: %s", std::strerror(done.error()));
    if (claim(*pending)) fuse_reply_err(pending->req, 0);
  });
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void opRead(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info*) {
  auto pending = begin(req);
  if (!pending) return;
  Session::of(req).host.read(node, static_cast<std::uint64_t>(offset), size, [pending](Outcome<ReadData> data) {
    if (!claim(*pending)) return;
    if (!data) {
      replyFailure(pending->req, data.error());
      return;
    }
    // The kernel copies the reply from the shareable buffer the volume filled.
    fuse_reply_buf(pending->req, data->buffer ? reinterpret_cast<const char*>(data->buffer->bytes()) : nullptr,
                   data->length);
  });
}

thread_local std::shared_ptr<memory::SharedBuffer>* currentReceiveBuffer = nullptr;

void opWrite(fuse_req_t req, fuse_ino_t node, const char* bytes, std::size_t size, off_t offset, fuse_file_info*) {
  auto pending = begin(req);
  if (!pending) return;
  // The payload lies in the shareable buffer the request was read into; the
  // write keeps that buffer, and the reader takes a fresh one.
  FSData contents(*currentReceiveBuffer, {reinterpret_cast<const std::byte*>(bytes), size});
  Session::of(req).host.write(node, static_cast<std::uint64_t>(offset), std::move(contents),
                              [pending](Outcome<std::size_t> written) {
                                if (!claim(*pending)) return;
                                if (!written) {
                                  replyFailure(pending->req, written.error());
                                  return;
                                }
                                fuse_reply_write(pending->req, *written);
                              });
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.fsync([&session, pending](Outcome<Done> done) { session.replyDone(pending, done); });
}

void opOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  Session& session = Session::of(req);
  info->fh = session.openDirectory();
  if (fuse_reply_open(req, info) != 0) session.closeDirectory(info->fh);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  Session::of(req).closeDirectory(info->fh);
  fuse_reply_err(req, 0);
}

// The number a listing gives an entry whose item has none, as FUSE file
// systems that cannot number their entries do.
constexpr ino_t kUnknownEntryNumber = 0xffffffff;

// Packs entries the way the kernel reads them, until its buffer is full. It
// may be used after its request was answered (interrupted), so it keeps no
// hold of the request: libfuse packs an entry without one.
class KernelPacker final : public FSDirectoryEntryPacker {
public:
  explicit KernelPacker(std::size_t size) : buffer_(size) {}

  bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                 const FSItemAttributes*) override {
    struct stat st {};
    // An entry without a number must not read as 0, which directory
    // readers take for a deleted entry.
    st.st_ino = itemID == FSItemID::invalid ? kUnknownEntryNumber : itemID.rawValue;
    st.st_mode = fileTypeBits(itemType);
    const std::size_t room = buffer_.size() - used_;
    const std::size_t needed = fuse_add_direntry(nullptr, buffer_.data() + used_, room, name.data().c_str(), &st,
                                                 static_cast<off_t>(nextCookie));
    if (needed > room) return false;
    used_ += needed;
    return true;
  }

  const char* data() const { return buffer_.data(); }
  std::size_t used() const { return used_; }

private:
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

void opReaddir(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* info) {
  Session& session = Session::of(req);
  auto handle = session.directory(info->fh);
  if (!handle) {
    fuse_reply_err(req, EBADF);
    return;
  }
  auto pending = begin(req);
  if (!pending) return;
  auto packer = std::make_shared<KernelPacker>(size);
  session.host.readdir(node, std::move(handle), static_cast<FSDirectoryCookie>(offset), packer, callerOf(req),
                                [pending, packer](Outcome<Done> done) {
                                  if (!claim(*pending)) return;
                                  if (!done) {
                                    replyFailure(pending->req, done.error());
                                    return;
                                  }
                                  fuse_reply_buf(pending->req, packer->data(), packer->used());
                                });
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  Session::of(req).host.statfs([req](Outcome<struct statvfs> statistics) {
    if (!statistics) {
      replyFailure(req, statistics.error());
      return;
    }
    fuse_reply_statfs(req, &*statistics);
  });
}

void opSetxattr(fuse_req_t req, fuse_ino_t node, const char* name, const char* value, std::size_t size, int flags) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.setxattr(node, nameOf(name), std::string(value, size), flags, callerOf(req),
                        [&session, pending](Outcome<Done> done) { session.replyDone(pending, done); });
}

void opGetxattr(fuse_req_t req, fuse_ino_t node, const char* name, std::size_t size) {
  auto pending = begin(req);
  if (!pending) return;
  Session::of(req).host.getxattr(node, nameOf(name), callerOf(req), [pending, size](Outcome<std::string> value) {
    if (!claim(*pending)) return;
    if (!value) {
      replyFailure(pending->req, value.error());
    } else if (size == 0) {
      fuse_reply_xattr(pending->req, value->size());
    } else if (value->size() > size) {
      fuse_reply_err(pending->req, ERANGE);
    } else {
      fuse_reply_buf(pending->req, value->data(), value->size());
    }
  });
}

void opListxattr(fuse_req_t req, fuse_ino_t node, std::size_t size) {
  auto pending = begin(req);
  if (!pending) return;
  Session::of(req).host.listxattr(node, callerOf(req), [pending, size](Outcome<std::vector<std::string>> names) {
    if (!claim(*pending)) return;
    if (!names) {
      replyFailure(pending->req, names.error());
      return;
    }
    std::string list;
    for (const auto& name : *names) list.append(name).push_back('\0');
    if (size == 0) {
      fuse_reply_xattr(pending->req, list.size());
    } else if (list.size() > size) {
      fuse_reply_err(pending->req, ERANGE);
    } else {
      fuse_reply_buf(pending->req, list.data(), list.size());
    }
  });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t node, const char* name) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.removexattr(node, nameOf(name), callerOf(req),
                           [&session, pending](Outcome<Done> done) { session.replyDone(pending, done); });
}

void opAccess(fuse_req_t req, fuse_ino_t node, int mask) {
  auto pending = begin(req);
  if (!pending) return;
  Session& session = Session::of(req);
  session.host.access(node, mask, callerOf(req),
                      [&session, pending](Outcome<Done> done) { session.replyDone(pending, done); });
}

fuse_lowlevel_ops operationTable() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.readlink = opReadlink;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opRemove;
  ops.rmdir = opRemove;
  ops.symlink = opSymlink;
  ops.rename = opRename;
  ops.link = opLink;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsync;
  ops.statfs = opStatfs;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  ops.access = opAccess;
  ops.create = opCreate;
  return ops;
}

}  // namespace

std::string KernelBridge::kernelOptions(const KernelMountOptions& options, bool othersAllowed,
                                        std::vector<std::string>& ignored) {
  std::string joined = "default_permissions,fsname=" + escaped(options.source) + ",subtype=" + escaped(options.subtype);
  if (othersAllowed) joined += ",allow_other";
  for (const auto& option : options.options) {
    if (othersAllowed && option == "allow_other") continue;
    if (isKernelOption(option)) {
      joined += "," + option;
    } else {
      ignored.push_back(option);
    }
  }
  return joined;
}

std::optional<std::string> KernelBridge::whyOthersAreShutOut(uid_t user, const std::string& configuration) {
  if (user == 0) return std::nullopt;
  // The option is a line of its own, before any comment and trailing blanks
  // (read no more loosely than fusermount3 does, or its mount would fail).
  std::ifstream file(configuration);
  std::string line;
  while (std::getline(file, line)) {
    line.resize(std::min(line.find('#'), line.size()));
    line.erase(line.find_last_not_of(" \t\r\v\f") + 1);
    if (line == "user_allow_other") return std::nullopt;
  }
  return fmt::format("user {} is not root and {} does not say user_allow_other", user, configuration);
}

KernelBridge::KernelBridge(VolumeHost& host, std::string mountPoint, const KernelMountOptions& options)
    : session_(std::make_unique<Session>(host, options)), mountPoint_(std::move(mountPoint)) {
  struct stat st {};
  if (::stat(mountPoint_.c_str(), &st) != 0) throw KernelBridgeError("stat", mountPoint_, errno);
  if (!S_ISDIR(st.st_mode)) throw KernelBridgeError("mount point", mountPoint_, ENOTDIR);
  // As the mount table will show it; once mounted, resolving it would ask
  // the volume, which is not served yet.
  std::error_code unresolved;
  const std::string resolvedMountPoint = std::filesystem::canonical(mountPoint_, unresolved).string();

  const auto shutOut = whyOthersAreShutOut(::geteuid(), "/etc/fuse.conf");
  if (shutOut) hostLog().info("Only its own user can use the volume at %s: %s", mountPoint_, *shutOut);
  std::vector<std::string> ignored;
  std::string mountOptions = kernelOptions(options, !shutOut, ignored);
  for (const auto& option : ignored) hostLog().info("Mount option %s has no meaning here and is left out", option);
  std::string program = "quarn-fskit-host";
  std::string dashO = "-o";
  char* argv[] = {program.data(), dashO.data(), mountOptions.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const fuse_lowlevel_ops ops = operationTable();
  session_->session = fuse_session_new(&args, &ops, sizeof ops, session_.get());
  fuse_opt_free_args(&args);
  if (!session_->session) throw KernelBridgeError("fuse_session_new", mountPoint_, EINVAL);
  errno = 0;
  if (fuse_session_mount(session_->session, mountPoint_.c_str()) != 0) {
    const int error = errno != 0 ? errno : EIO;
    fuse_session_destroy(session_->session);
    throw KernelBridgeError("fuse_session_mount", mountPoint_, error);
  }
  // A sequential read then reaches the volume in requests as large as it
  // can take instead of the kernel's usual 128 KiB pieces.
  if (const auto narrow = widenReadAhead(resolvedMountPoint, largestPayload())) {
    hostLog().info("The kernel reads %s ahead in its usual window: %s", mountPoint_, *narrow);
  }
  // A child that inherited the device would keep the volume alive after
  // this process died.
  const int device = fuse_session_fd(session_->session);
  ::fcntl(device, F_SETFD, ::fcntl(device, F_GETFD) | FD_CLOEXEC);
  fuse_custom_io io{};
  io.writev = writeReply;
  io.read = readRequest;
  if (const int failed = fuse_session_custom_io(session_->session, &io, device); failed != 0) {
    fuse_session_unmount(session_->session);
    fuse_session_destroy(session_->session);
    throw KernelBridgeError("fuse_session_custom_io", mountPoint_, -failed);
  }
}

KernelBridge::~KernelBridge() {
  if (!session_->unmounted.exchange(true)) fuse_session_unmount(session_->session);
  // An answer may still come for a request; the session must outlive it. A
  // volume that never answers leaves the session behind rather than freed
  // under an answer.
  if (!session_->inFlight.waitUntilIdle(std::chrono::seconds(30))) {
    hostLog().error("Requests of %s were never answered; the session is left behind", mountPoint_);
    (void)session_.release();
    return;
  }
  fuse_session_destroy(session_->session);
}

void KernelBridge::serve() {
  fuse_session* session = session_->session;
  auto receive = [session] {
    // The buffer a write holds goes, lent, to the server its payload is sent
    // to, and stays that server's. The next one comes from that server's
    // pool where there is one, so that the next write's payload lies in a
    // region the server has mapped already instead of a new one it must map
    // and fault in; the kernel overwrites what a request uses, and the rest
    // is what that server was lent before.
    auto fresh = [](const memory::SharedBuffer* last) {
      std::optional<memory::SharedBuffer> buffer;
      if (last)
        buffer = memory::SharedMemoryPool::allocateForBorrower(*last, receiveBufferSize(),
                                                               memory::SharedMemoryPool::Contents::overwritten);
      if (!buffer) buffer = memory::SharedMemoryPool::shared().allocate(receiveBufferSize());
      if (!buffer) throw KernelBridgeError("allocate", "receive buffer", ENOMEM);
      return std::make_shared<memory::SharedBuffer>(std::move(*buffer));
    };
    std::shared_ptr<memory::SharedBuffer> buffer = fresh(nullptr);
    currentReceiveBuffer = &buffer;
    while (!fuse_session_exited(session)) {
      fuse_buf request{};
      request.mem = buffer->data();
      request.size = buffer->size();
      const int received = fuse_session_receive_buf(session, &request);
      if (received == -EINTR || received == -EAGAIN) continue;
      if (received <= 0) break;
      fuse_session_process_buf(session, &request);
      FSCallCancellation::bindCurrent(nullptr);
      // A write still holds the buffer: the next request goes elsewhere.
      if (buffer.use_count() > 1) buffer = fresh(buffer.get());
    }
    currentReceiveBuffer = nullptr;
    fuse_session_exit(session);
  };
  std::vector<std::thread> receivers;
  for (int i = 1; i < kReceivers; ++i) receivers.emplace_back(receive);
  receive();
  for (auto& receiver : receivers) receiver.join();
}

std::size_t KernelBridge::openDirectories() const {
  std::lock_guard lock(session_->directoriesLock);
  return session_->directories.size();
}

void KernelBridge::unmount() {
  if (session_->unmounted.exchange(true)) return;
  fuse_session_unmount(session_->session);
}

}  // namespace quarn::fskit::host
