#pragma once
// Disk images on the kernel's loop devices, as the disk-image stand-in uses
// them: an attached image is a loop device whose nodes are /dev/disk<N> and
// /dev/rdisk<N> (block nodes of loop device N, root's alone, mode 0600).
//
// Every attach takes a loop device the kernel makes for it (never one that
// existed before, which someone might still hold open) and makes both nodes
// afresh; every detach removes the nodes and then the loop device itself,
// so that a descriptor kept from one attachment reaches nothing of a later
// one. A device still held open at detach cannot be removed: it stays out of
// use and lets go of its image at its last close.
//
// Changes take a lock in a root-only folder of the system root, so parallel
// attaches and detaches never take or remove each other's nodes; the wait
// for it is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::hdiutil {

struct AttachedImage {
  std::filesystem::path image;  // the backing file
  std::string bsdName;          // disk<N>
};

inline constexpr std::chrono::milliseconds defaultLockWait = std::chrono::seconds(30);

// Creates the image file (never an existing one, nor through a link), mode
// 0600, of `size` bytes. Throws std::system_error.
void createImage(const std::filesystem::path& image, std::uint64_t size);

// Binds a new loop device to the image and returns its BSD name. A failed
// attach leaves no device or node behind. Throws std::system_error (ETIMEDOUT
// when the lock was not had within `lockWait`).
std::string attachImage(const std::filesystem::path& image, std::chrono::milliseconds lockWait = defaultLockWait);

// Every image attached by this tool, in device order.
std::vector<AttachedImage> attachedImages();

// Detaches disk<N> (a name or /dev/disk<N>), removes its nodes and the loop
// device; refuses a node that is no loop device. Throws std::system_error
// (ETIMEDOUT when the lock was not had within `lockWait`).
void detachDevice(const std::string& device, std::chrono::milliseconds lockWait = defaultLockWait);

// The lock file (in the tool's root-only folder of the system root).
std::filesystem::path lockFile();

}  // namespace quarn::hdiutil
