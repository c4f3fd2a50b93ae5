// The kernel transport: libfuse3's path-based interface over the kernel's
// FUSE device. The mount point is checked first so that a failure names its
// reason; the mount itself goes through fusermount3 when the process is not
// root (libfuse does that). Requests are served by libfuse's worker threads,
// started as needed, so a callback that takes long holds only its own
// request; libfuse answers the kernel's INIT before any operation.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/named_logger.h"
#include "platform/process/process.h"
#include "platform/usfs/transport.h"
#include "platform/usfs/usfs_error.h"

namespace quarn::usfs {

namespace {

// Workers libfuse may run at once: callbacks that block hold one each, and
// the rest of the volume stays served while any are left.
constexpr unsigned kMaximumWorkers = 64;
constexpr unsigned kIdleWorkers = 4;

std::string fusermountPath() {
  for (const char* candidate : {"/usr/bin/fusermount3", "/bin/fusermount3"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "/usr/bin/fusermount3";
}

// fuse_opt splits at commas and reads backslashes: both are escaped.
std::string escapedOptionValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == ',' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// A folder open for reading: its names, read once per opening (and again
// when the program rewinds), so later parts of one listing go on from where
// the last part ended even when the folder changes meanwhile.
struct OpenFolder {
  std::mutex mutex;
  std::optional<std::vector<std::string>> names;
};

class KernelSession;

KernelSession& sessionOfRequest() { return *static_cast<KernelSession*>(fuse_get_context()->private_data); }

template <class T>
int errnoResult(const OperationResult<T>& result) {
  return result ? 0 : -result.error();
}

std::optional<FileId> fileOf(const fuse_file_info* info) {
  return info ? std::optional<FileId>(info->fh) : std::nullopt;
}

std::string pathOrEmpty(const char* path) { return path ? path : ""; }

class KernelSession final : public Session {
public:
  KernelSession(std::string mountPoint, const MountOptions& options, std::shared_ptr<VolumeOperations> operations)
      : mountPoint_(std::move(mountPoint)), options_(options), operations_(std::move(operations)) {
    struct stat st;
    if (::stat(mountPoint_.c_str(), &st) != 0) throw UsfsError("stat", mountPoint_, errno);
    if (!S_ISDIR(st.st_mode)) throw UsfsError("mount point", mountPoint_, ENOTDIR);

    std::string mountOptions = "default_permissions,fsname=" +
                               escapedOptionValue(options.fileSystemName.value_or("usfs"));
    if (options.allowOther) mountOptions += ",allow_other";
    std::string program = "usfs";
    std::string dashO = "-o";
    char* argv[] = {program.data(), dashO.data(), mountOptions.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    const fuse_operations operationTable = makeOperations();
    fuse_ = fuse_new(&args, &operationTable, sizeof operationTable, this);
    fuse_opt_free_args(&args);  // libfuse may have copied them to add its own
    if (!fuse_) throw UsfsError("fuse_new", mountPoint_, EINVAL);
    errno = 0;
    if (fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
      const int error = errno != 0 ? errno : EIO;
      fuse_destroy(fuse_);
      throw UsfsError("fuse_mount", mountPoint_, error);
    }
    // A child that inherited the device would keep the volume alive after
    // this process died.
    const int device = fuse_session_fd(fuse_get_session(fuse_));
    ::fcntl(device, F_SETFD, ::fcntl(device, F_GETFD) | FD_CLOEXEC);
    loop_ = std::thread([this] { serve(); });
  }

  ~KernelSession() override {
    waitUntilGone();
    fuse_unmount(fuse_);  // nothing to do when the volume went away from outside
    fuse_destroy(fuse_);
  }

  bool waitUntilReady() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return initialised_ || ended_; });
    return initialised_;
  }

  void waitUntilGone() override {
    std::lock_guard lock(joinMutex_);
    if (loop_.joinable()) loop_.join();
  }

  void unmount(bool lazy) override {
    if (::geteuid() == 0) {
      if (::umount2(mountPoint_.c_str(), lazy ? MNT_DETACH : 0) != 0) {
        log::loggerFor<"usfs", "kernel">().error("Unmounting %s failed: %s", mountPoint_, std::strerror(errno));
      }
      return;
    }
    process::LaunchOptions launch;
    launch.executable = fusermountPath();
    launch.arguments = {"-u", "-q"};
    if (lazy) launch.arguments.push_back("-z");
    launch.arguments.push_back(mountPoint_);
    launch.standardInput = process::Stdio::null();
    try {
      auto child = process::Process::launch(std::move(launch));
      child->setTerminationHandler([mountPoint = mountPoint_](process::Termination end) {
        if (!end.succeeded()) log::loggerFor<"usfs", "kernel">().error("fusermount3 could not unmount %s (status %d)", mountPoint, end.status);
      });
    } catch (const process::LaunchError& error) {
      log::loggerFor<"usfs", "kernel">().error("Unmounting %s failed: %s", mountPoint_, error.what());
    }
  }

  VolumeOperations& operations() { return *operations_; }

  void initialise(fuse_conn_info* connection, fuse_config* config) {
    config->entry_timeout = options_.entryTimeout;
    config->attr_timeout = options_.attributeTimeout;
    config->negative_timeout = options_.effectiveNegativeTimeout();
    config->hard_remove = 1;  // the delegate removes, the kernel never hides
    config->use_ino = 0;
    config->nullpath_ok = 0;
    // noreadahead is not passed on: a Linux kernel without read-ahead asks
    // for every page of a file in a request of its own, so a program reading
    // a MiB would cost 256 round trips instead of a few. The kernel's
    // read-ahead stays as it offers it; what it reads ahead is what the
    // program is about to ask for, read through the same callbacks.
    if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Attributes come with every part of a listing, not only its first: a
    // program reads a folder to its end before it looks at the items.
    connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    std::lock_guard lock(mutex_);
    initialised_ = true;
    changed_.notify_all();
  }

private:
  void serve() {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kMaximumWorkers);
    fuse_loop_cfg_set_idle_threads(config, kIdleWorkers);
    const int result = fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
    if (result != 0) log::loggerFor<"usfs", "kernel">().error("Serving %s ended with %d", mountPoint_, result);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  static fuse_operations makeOperations();

  const std::string mountPoint_;
  const MountOptions options_;
  const std::shared_ptr<VolumeOperations> operations_;
  fuse* fuse_ = nullptr;
  std::thread loop_;
  std::mutex joinMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool initialised_ = false;
  bool ended_ = false;
};

VolumeOperations& volume() { return sessionOfRequest().operations(); }

std::optional<timespec> requestedTime(const timespec& time) {
  if (time.tv_nsec == UTIME_OMIT) return std::nullopt;
  if (time.tv_nsec == UTIME_NOW) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
  return time;
}

fuse_operations KernelSession::makeOperations() {
  fuse_operations ops{};
  ops.init = [](fuse_conn_info* connection, fuse_config* config) -> void* {
    auto& session = sessionOfRequest();
    session.initialise(connection, config);
    return &session;
  };
  ops.getattr = [](const char* path, struct stat* st, fuse_file_info* info) {
    const auto result = volume().attributes(pathOrEmpty(path), fileOf(info));
    if (result) *st = *result;
    return errnoResult(result);
  };
  ops.opendir = [](const char*, fuse_file_info* info) {
    info->fh = reinterpret_cast<std::uint64_t>(new OpenFolder);
    return 0;
  };
  ops.releasedir = [](const char*, fuse_file_info* info) {
    delete reinterpret_cast<OpenFolder*>(info->fh);
    return 0;
  };
  ops.readdir = [](const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* info,
                   fuse_readdir_flags flags) {
    auto& open = *reinterpret_cast<OpenFolder*>(info->fh);
    std::lock_guard lock(open.mutex);
    const std::string folder = pathOrEmpty(path);
    if (offset == 0 || !open.names) {
      auto names = volume().directoryContents(folder);
      if (!names) return -names.error();
      open.names = std::move(*names);
    }
    // With the names go the attributes the delegate holds without asking
    // anyone, when the kernel takes them: a program that lists a folder and
    // then looks at each item (ls -l) spares a lookup per item. An item
    // without them goes without; the kernel looks it up when it is used.
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    const auto count = static_cast<off_t>(open.names->size()) + 2;
    for (off_t at = std::max<off_t>(offset, 0); at < count; ++at) {
      static const std::string kDot = ".", kDotDot = "..";
      const std::string& name = at == 0 ? kDot : at == 1 ? kDotDot : (*open.names)[static_cast<std::size_t>(at - 2)];
      const auto attributes = plus && at >= 2 ? volume().knownAttributes(prefix + name) : std::nullopt;
      const int full = attributes ? fill(buffer, name.c_str(), &*attributes, at + 1, FUSE_FILL_DIR_PLUS)
                                  : fill(buffer, name.c_str(), nullptr, at + 1, fuse_fill_dir_flags{});
      if (full != 0) break;
    }
    return 0;
  };
  ops.statfs = [](const char* path, struct statvfs* st) {
    const auto result = volume().fileSystemAttributes(pathOrEmpty(path));
    if (result) *st = *result;
    return errnoResult(result);
  };
  ops.mkdir = [](const char* path, mode_t mode) { return errnoResult(volume().makeDirectory(path, mode)); };
  ops.create = [](const char* path, mode_t mode, fuse_file_info* info) {
    const auto file = volume().createFile(path, mode, info->flags);
    if (file) info->fh = *file;
    return errnoResult(file);
  };
  ops.open = [](const char* path, fuse_file_info* info) {
    const auto file = volume().openFile(path, info->flags);
    if (file) info->fh = *file;
    return errnoResult(file);
  };
  ops.read = [](const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const auto count = volume().read(pathOrEmpty(path), info->fh, std::span<char>(buffer, size), offset);
    return count ? static_cast<int>(*count) : -count.error();
  };
  ops.write = [](const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const auto count = volume().write(pathOrEmpty(path), info->fh, std::span<const char>(buffer, size), offset);
    return count ? static_cast<int>(*count) : -count.error();
  };
  ops.truncate = [](const char* path, off_t size, fuse_file_info* info) {
    return errnoResult(volume().truncate(pathOrEmpty(path), size, fileOf(info)));
  };
  ops.utimens = [](const char* path, const timespec times[2], fuse_file_info* info) {
    return errnoResult(
        volume().setTimes(pathOrEmpty(path), requestedTime(times[0]), requestedTime(times[1]), fileOf(info)));
  };
  ops.chmod = [](const char* path, mode_t mode, fuse_file_info* info) {
    return errnoResult(volume().setMode(pathOrEmpty(path), mode, fileOf(info)));
  };
  ops.chown = [](const char* path, uid_t owner, gid_t group, fuse_file_info* info) {
    return errnoResult(volume().setOwner(pathOrEmpty(path), owner, group, fileOf(info)));
  };
  // A program's close of a descriptor and its fsync: the delegate's failure
  // to make the written bytes durable is the program's error.
  ops.flush = [](const char* path, fuse_file_info* info) {
    return errnoResult(volume().synchronize(pathOrEmpty(path), info->fh));
  };
  ops.fsync = [](const char* path, int, fuse_file_info* info) {
    return errnoResult(volume().synchronize(pathOrEmpty(path), info->fh));
  };
  ops.release = [](const char* path, fuse_file_info* info) {
    volume().release(pathOrEmpty(path), info->fh);
    return 0;
  };
  ops.rename = [](const char* from, const char* to, unsigned int flags) {
    return errnoResult(volume().rename(from, to, flags));
  };
  ops.unlink = [](const char* path) { return errnoResult(volume().removeFile(path)); };
  ops.rmdir = [](const char* path) { return errnoResult(volume().removeDirectory(path)); };
  ops.getxattr = [](const char* path, const char* name, char* value, size_t size) {
    const auto bytes = volume().extendedAttribute(pathOrEmpty(path), name);
    if (!bytes) return -bytes.error();
    if (size == 0) return static_cast<int>(bytes->size());
    if (size < bytes->size()) return -ERANGE;
    std::memcpy(value, bytes->data(), bytes->size());
    return static_cast<int>(bytes->size());
  };
  ops.listxattr = [](const char*, char*, size_t) { return 0; };
  ops.setxattr = [](const char*, const char*, const char*, size_t, int) { return -ENOTSUP; };
  ops.removexattr = [](const char*, const char*) { return -ENOTSUP; };
  return ops;
}

class KernelTransport final : public Transport {
public:
  std::unique_ptr<Session> mount(const std::string& mountPoint, const MountOptions& options,
                                 std::shared_ptr<VolumeOperations> operations) override {
    return std::make_unique<KernelSession>(mountPoint, options, std::move(operations));
  }
};

}  // namespace

std::shared_ptr<Transport> kernelTransport() { return std::make_shared<KernelTransport>(); }

}  // namespace quarn::usfs
