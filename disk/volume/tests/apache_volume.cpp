/*
 * Starts a WebDAV server, mounts its folder through the kernel at a temporary mount point and
 * takes the mount down again. The constructors only prepare the mount folder and the server;
 * mount() then builds the chain from connection to volume delegate to user file system and polls
 * until the delegate reports itself mounted. The destructor undoes this in reverse and also copes
 * with a mount() that failed early or was never called.
 */
#include "disk/volume/tests/apache_volume.h"

#include <sys/mount.h>

#include <thread>

#include <fmt/format.h>

#include "disk/volume/webdav_volume_connection.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/usfs/tests/kernel_fixture.h"

namespace quarn::disk::testing {

namespace {

// The options the application mounts with.
const std::vector<std::string> kMountOptions = {
    "noreadahead",          "noubc",           "negative_vncache", "entry_timeout=1.0", "negative_timeout=1.0",
    "attr_timeout=1.0",     "ac_attr_timeout=1.0", "daemon_timeout=0", "volname=Apache", "fsname=Tamber Disk",
    "fssubtype=4"};

}  // namespace

ApacheVolume::ApacheVolume(quarn::testing::ApacheOptions options)
    : mountPoint_(directory_.path() / "mnt"),
      server_(std::make_unique<quarn::testing::DavServer>(quarn::testing::DavServerKind::apache, std::move(options))) {
  std::filesystem::create_directories(mountPoint_);
}

ApacheVolume::ApacheVolume(quarn::testing::DavServerKind kind)
    : mountPoint_(directory_.path() / "mnt"), server_(std::make_unique<quarn::testing::DavServer>(kind)) {
  std::filesystem::create_directories(mountPoint_);
}

std::optional<std::string> ApacheVolume::mount() {
  auto connection = std::make_shared<TDWebDAVConnect>(connectInfoFor(*server_), server_->mountURL());
  // The factory is handed over here, so one set after mount() does not reach this connection.
  if (uploadProgress_) connection->setUploadProgress(uploadProgress_);
  std::optional<DavError> error;
  if (!connection->IsDAVServer("", &error))
    return "the server check failed" + (error ? fmt::format(" with error {}", error->code) : std::string());
  disk_ = TamberDisk::create(std::make_shared<WebDavVolumeConnection>(connection), {}, mountPoint_.string(), "Apache",
                             TamberDisk::Environment{&time::continuousClock(), home_.path()});
  fileSystem_ = std::make_unique<usfs::KSUserFileSystem>(disk_, false);
  // The delegate gets a plain pointer while fileSystem_ keeps ownership, and it observes before
  // mounting starts so that it misses no event of the mount.
  disk_->observe(fileSystem_.get());
  fileSystem_->mountAtPath(mountPoint_.string(), kMountOptions, true, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!disk_->isMounted()) {
    // Giving up here leaves fileSystem_ set, so the destructor still unmounts a volume that comes
    // up late.
    if (std::chrono::steady_clock::now() > deadline) return "the volume did not mount within 30 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

ApacheVolume::~ApacheVolume() {
  if (fileSystem_) {
    fileSystem_->unmount();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (usfs::testing::isMountPoint(mountPoint_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A volume a test left busy goes lazily; the object waits for it.
    if (usfs::testing::isMountPoint(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Released while disk_ is still held, the reverse of the order in mount().
    fileSystem_.reset();
  }
  disk_.reset();
}

}  // namespace quarn::disk::testing
