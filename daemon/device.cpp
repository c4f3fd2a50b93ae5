/*
 * Makes, opens and removes small image-backed block devices, with the image file itself carrying
 * the state: its folder marks it as the daemon's and its file owner says whose volume it is.
 * Activation creates the image, sets the owner, attaches it and writes the identifier, undoing the
 * earlier steps when a later one fails. Opening and deactivation both pass through ownedImage,
 * which checks name, folder and owner. The start-up sweep uses the same deactivation for devices
 * without a mount. No table is kept in memory, so the checks still work after the daemon restarts.
 */
#include "daemon/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "daemon/daemon_logger.h"
#include "daemon/disk_image.h"
#include "platform/system/mount_table.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"

namespace quarn::daemon::Device {

namespace {

using qnxpc::ActivateDeviceError;
using qnxpc::DeactivateDeviceError;
namespace Activate = qnxpc::ActivateDeviceErrors;
namespace Deactivate = qnxpc::DeactivateDeviceErrors;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Undoes a half-made device: detaches it (when attached) and removes the image.
runtime::Async<void> undo(std::optional<std::string> bsdName, std::filesystem::path image) {
  // A failed detach is logged and the removal still runs, so the caller can go on to throw the
  // error that made it undo.
  if (bsdName) {
    try {
      co_await DiskImage::detach(*bsdName);
    } catch (const std::exception& error) {
      daemonLogger().error("Failed to detach virtual device: %@", error);
    }
  }
  // An image that is already gone is no error, which lets activation call this more than once for
  // one image.
  std::error_code ignored;
  std::filesystem::remove(image, ignored);
}

// Writes the raw UUID at offset 0; a short write counts as a failure just as an error does.
// O_NOFOLLOW makes the open fail when the node is a symbolic link.
bool writeVolumeIdentifier(const std::filesystem::path& node, const UUID& volume) {
  auto fd = system::UniqueFd::adopt(::open(node.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  const auto& bytes = volume.bytes();
  if (::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
  // The bytes reach the image, so a reader of either sees them.
  return ::fsync(fd.get()) == 0;
}

// The image's owner records whose volume the device carries; the image
// folder is root's alone, so the user gains no access to the file by it.
bool recordOwner(const std::filesystem::path& image, const User& owner) {
  // lchown acts on a link itself and not on its target, matching the lstat with which ownedImage
  // reads the owner back.
  return ::lchown(image.c_str(), owner.userID, owner.primaryGroupID) == 0;
}

// The image behind a device this daemon attached, when `requester` may act
// on it (none: the daemon itself; root: any); otherwise why not.
struct OwnedImage {
  std::optional<std::filesystem::path> image;
  std::string refusal;
};

runtime::Async<OwnedImage> ownedImage(std::string bsdName, std::optional<std::uint32_t> requester) {
  // This comes first because the name is compared with and joined to "/dev/" paths and handed to
  // the tool: "disk7" passes, "disk7s1" does not.
  if (!isDeviceName(bsdName)) co_return OwnedImage{std::nullopt, "\"" + bsdName + "\" is not a device name"};
  std::optional<std::filesystem::path> image;
  std::string lookupFailure;
  try {
    image = co_await DiskImage::imageURL(bsdName);
  } catch (const std::exception& error) {
    lookupFailure = error.what();
  }
  // Only a thrown error, such as a malformed listing, ends here. A tool that fails or prints
  // nothing leaves `image` empty and is refused below.
  if (!lookupFailure.empty()) co_return OwnedImage{std::nullopt, "the attached images could not be listed: " + lookupFailure};
  std::filesystem::path directory;
  try {
    directory = imageDirectory();
  } catch (const std::exception& error) {
    co_return OwnedImage{std::nullopt, error.what()};
  }
  // The parent must be exactly the image directory: for a directory D, an image D/a.dmg passes
  // while D/sub/a.dmg is refused.
  if (!image || image->parent_path() != directory) co_return OwnedImage{std::nullopt, bsdName + " was not attached by this daemon"};
  // Reads the owner that activation recorded. A failing lstat also refuses, so an image file that
  // has vanished gives no user access; root and the daemon itself skip this test.
  if (requester && *requester != 0) {
    struct stat status {};
    if (::lstat(image->c_str(), &status) != 0 || status.st_uid != *requester) {
      co_return OwnedImage{std::nullopt, bsdName + " belongs to another user's volume"};
    }
  }
  co_return OwnedImage{image, ""};
}

}  // namespace

std::filesystem::path imageDirectory() {
  auto directory = system::systemPath(system::SystemPath::daemonTemporaryDirectory);
  // Only the parents are made with default modes. The last folder comes from mkdir, so it is
  // private from its first moment, and EEXIST passes because the tests below judge an existing
  // folder as strictly as a new one.
  std::filesystem::create_directories(directory.parent_path());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir " + directory.string());
  // lstat shows a symbolic link as a link, which then fails the S_ISDIR test. For the modes, 0700
  // & 077 is 0 and passes, while 0750 & 077 is 050 and is refused.
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) throwErrno("lstat " + directory.string());
  // Another owner, a link or open modes would let someone else place or
  // swap the images that deactivation deletes.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    throw std::system_error(EPERM, std::generic_category(),
                            "image directory " + directory.string() + " is not a private directory");
  }
  return directory;
}

// The order of the steps matters: the owner is recorded before the attach, so that no device
// appears whose image does not yet name its user.
runtime::Async<std::string> activateVirtualDevice(UUID volume, User owner) {
  const std::string uuid = volume.uuidString();
  daemonLogger().info("Activate virtual device for volume %s", uuid);
  std::filesystem::path image;
  std::filesystem::path node;
  // C++ does not allow co_await in a catch handler, so the handlers only note the failure and the
  // undo runs after them.
  std::exception_ptr failure;
  try {
    image = imageDirectory() / (uuid + ".dmg");
    co_await DiskImage::create(image, imageSize);
  } catch (const std::exception& error) {
    daemonLogger().error("Failed to attach device: %@", error);
    failure = std::current_exception();
  }
  // Nothing is undone here: creation also fails when an earlier activation of the same volume
  // already owns the image, and removing that file would break the earlier device.
  if (failure) throw ActivateDeviceError(Activate::attachingDeviceFailed{});
  if (!recordOwner(image, owner)) {
    daemonLogger().error("Failed to change device mode: %d", errno);
    co_await undo(std::nullopt, image);
    throw ActivateDeviceError(Activate::initializingDeviceFailed{});
  }
  try {
    node = co_await DiskImage::attach(image);
  } catch (const std::exception& error) {
    daemonLogger().error("Failed to attach device: %@", error);
    failure = std::current_exception();
  }
  if (failure) {
    // A failed attach leaves no device (the tool undoes its own half-made
    // attach); the image is ours to remove.
    co_await undo(std::nullopt, image);
    throw ActivateDeviceError(Activate::attachingDeviceFailed{});
  }

  const std::string name = node.filename().string();
  // Accepts only /dev/disk<N>. "/dev/disk7" gives the name "disk7", while "/dev/disk7s1" or a
  // printout of several lines is refused.
  if (node != std::filesystem::path("/dev") / name || !isDeviceName(name)) {
    daemonLogger().error("Unexpected device path: %s", node.string());
    // The printed path names nothing this daemon may detach; the tool's own
    // listing of the image tells which devices it attached.
    std::vector<std::string> devices = co_await DiskImage::devicesOf(image);
    for (const auto& device : devices) {
      if (isDeviceName(device)) co_await undo(device, image);
    }
    // Removes the image when the loop found no device to undo; after a loop that did, it finds
    // nothing left to do.
    co_await undo(std::nullopt, image);
    throw ActivateDeviceError(Activate::attachingDeviceFailed{});
  }
  if (!writeVolumeIdentifier(node, volume)) {
    daemonLogger().error("Failed to write volume identifier to device: %@",
                         std::system_error(errno, std::generic_category()));
    // The device is attached by now, so its name goes along and the detach comes before the
    // removal.
    co_await undo(name, image);
    throw ActivateDeviceError(Activate::initializingDeviceFailed{});
  }
  daemonLogger().info("Activated device %s for volume %s", name, uuid);
  co_return name;
}

// Deletes the image only after the detach succeeded. The image's folder and owner are what
// ownedImage recognises the device by, so after a failed detach the same user can ask again.
runtime::Async<void> deactivateVirtualDevice(std::string bsdName, std::optional<std::uint32_t> requesterUserID) {
  daemonLogger().info("Deactivating virtual device %s", bsdName);
  auto refuse = [&](const std::string& why) {
    daemonLogger().error("Failed to detach virtual device: %@", why);
    return DeactivateDeviceError(Deactivate::detachingDeviceFailed{});
  };
  OwnedImage owned = co_await ownedImage(bsdName, requesterUserID);
  if (!owned.image) throw refuse(owned.refusal);
  const std::filesystem::path image = *owned.image;

  daemonLogger().info("Detach virtual device");
  std::string detachFailure;
  try {
    co_await DiskImage::detach(bsdName);
  } catch (const std::exception& error) {
    detachFailure = error.what();
  }
  if (!detachFailure.empty()) {
    daemonLogger().error("Failed to detach virtual device: %@", detachFailure);
    throw DeactivateDeviceError(Deactivate::detachingDeviceFailed{});
  }
  daemonLogger().info("Remove disk image %s", image.string());
  std::error_code error;
  // remove returns false without an error for a missing file. That is reported as a failure too,
  // although the device is already detached.
  if (!std::filesystem::remove(image, error) || error) {
    daemonLogger().error("Failed to remove disk image: %@", error ? error.message() : std::string("no such file"));
    throw DeactivateDeviceError(Deactivate::removingDiskImageFailed{});
  }
}

runtime::Async<system::UniqueFd> openVirtualDevice(std::string bsdName, std::uint32_t requesterUserID) {
  OwnedImage owned = co_await ownedImage(bsdName, requesterUserID);
  if (!owned.image) throw std::runtime_error(owned.refusal);
  const std::string node = "/dev/" + bsdName;
  // O_CLOEXEC keeps the descriptor from being inherited by programs the daemon launches.
  auto fd = system::UniqueFd::adopt(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) throwErrno("open " + node);
  // The type is read from the open descriptor and not from the path, so it describes the very file
  // that is handed out.
  if (!S_ISBLK(status.st_mode)) throw std::runtime_error(node + " is no block device");
  co_return fd;
}

runtime::Async<void> detachUnusedDevices() {
  std::filesystem::path directory;
  std::optional<DiskImage::Entities> attached;
  std::string failure;
  try {
    directory = imageDirectory();
    attached = co_await DiskImage::attachedEntities();
    // A missing listing must not pass for an empty one: with nothing listed, the sweep at the end
    // would delete the images of attached devices.
    if (!attached) throw std::runtime_error("the disk-image tool's listing failed");
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    daemonLogger().error("Failed to list virtual devices: %@", failure);
    co_return;
  }
  std::set<std::string> mounted;
  for (const auto& mount : system::MountTable::read()) mounted.insert(mount.source);
  std::set<std::filesystem::path> inUse;
  for (const auto& [image, entry] : *attached) {
    if (image.parent_path() != directory || !entry.starts_with("/dev/")) continue;
    const std::string name = entry.substr(5);
    // Looks for both spellings of a mount's source, "disk7" and "/dev/disk7".
    if (mounted.contains(name) || mounted.contains(entry)) {
      inUse.insert(image);
      continue;
    }
    try {
      // Without a requester the owner test is skipped, but the name and folder tests still run,
      // against a fresh listing. A failure here does not stop the remaining devices.
      co_await deactivateVirtualDevice(name, std::nullopt);
    } catch (const DeactivateDeviceError&) {
      // Logged where it failed.
    }
  }
  // An image that no device carries (its activation or deactivation ended
  // with the daemon) goes too.
  std::set<std::filesystem::path> listed;
  // Uses the listing taken at the start, so an image whose device is mounted or could not be
  // detached still counts as listed and is kept.
  for (const auto& [image, entry] : *attached) listed.insert(image);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (listed.contains(entry.path()) || entry.path().extension() != ".dmg") continue;
    daemonLogger().info("Remove disk image %s", entry.path().string());
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace quarn::daemon::Device
