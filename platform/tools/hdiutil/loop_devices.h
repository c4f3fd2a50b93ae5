#pragma once
// Disk images on the kernel's loop devices, as the disk-image stand-in uses
// them: an attached image is a loop device whose nodes are /dev/disk<N> and
// /dev/rdisk<N> (block nodes of loop device N). Changes take a machine-wide
// lock, so parallel attaches and detaches never take or remove each other's
// nodes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::hdiutil {

struct AttachedImage {
  std::filesystem::path image;  // the backing file
  std::string bsdName;          // disk<N>
};

// Creates the image file (never an existing one, nor through a link), mode
// 0600, of `size` bytes. Throws std::system_error.
void createImage(const std::filesystem::path& image, std::uint64_t size);

// Binds a free loop device to the image and returns its BSD name. A failed
// attach leaves no device or node behind. Throws std::system_error.
std::string attachImage(const std::filesystem::path& image);

// Every image attached by this tool, in device order.
std::vector<AttachedImage> attachedImages();

// Detaches disk<N> (a name or /dev/disk<N>) and removes its nodes; refuses a
// node that is no loop device. Throws std::system_error.
void detachDevice(const std::string& device);

}  // namespace quarn::hdiutil
