/*
 * Tells the kind of resource by dynamic casts and answers with an empty optional, not an
 * exception, when a device read fails. A URL is answered from its host text alone, while a block
 * device is read for one whole block, in as many reads as that takes, before the leading bytes
 * become the UUID.
 */
#include "fsmodule/volume/volume_uuid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/fskit/errors.h"

namespace quarn::fsmodule {
namespace {

// Larger blocks than this come from the heap.
constexpr std::size_t kStackBlock = 1024;

std::optional<UUID> fromDevice(const fskit::FSBlockDeviceResource& device) {
  // At least 16 bytes, so the copy into the UUID stays inside what was read: a block size of 512
  // is read whole, one of 0 becomes 16.
  const std::size_t length = std::max<std::uint64_t>(device.physicalBlockSize(), 16);
  std::array<std::byte, kStackBlock> stack{};
  std::vector<std::byte> heap;
  std::span<std::byte> buffer(stack.data(), std::min(length, kStackBlock));
  if (length > kStackBlock) {
    heap.resize(length);
    buffer = heap;
  }
  std::size_t done = 0;
  while (done < length) {
    std::size_t got = 0;
    try {
      got = device.read(buffer.subspan(done), done, length - done);
    } catch (const fskit::FSError&) {
      return std::nullopt;  // the device's own error says nothing the caller needs
    }
    // A device that delivers nothing would be asked for ever.
    if (got == 0) return std::nullopt;
    done += got;
  }
  UUID::Bytes bytes{};
  std::memcpy(bytes.data(), buffer.data(), bytes.size());
  return UUID(bytes);
}

}  // namespace

std::optional<UUID> volumeUUID(const fskit::FSResource& resource, const BuildIdentity& build) {
  if (const auto* url = dynamic_cast<const fskit::FSGenericURLResource*>(&resource); url && build.acceptsURLResources()) {
    const auto host = url->url().host();
    if (!host) return std::nullopt;
    return UUID::parse(*host);
  }
  if (const auto* device = dynamic_cast<const fskit::FSBlockDeviceResource*>(&resource)) return fromDevice(*device);
  return std::nullopt;
}

}  // namespace quarn::fsmodule
