// Feeds arbitrary bytes to the frame reader and the message decoder, the way
// a hostile peer's stream would arrive: malformed input must be rejected with
// an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/xpc/object.h"
#include "platform/xpc/shared_memory.h"
#include "platform/xpc/wire_format.h"

using namespace quarn::xpc;

namespace {

// Real descriptors stand in for what SCM_RIGHTS would have delivered: one
// that is no memfd, and a sealed memfd that regions named by number can map.
void addDescriptors(wire::FrameReader& reader) {
  reader.addDescriptor(quarn::system::UniqueFd::adopt(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  auto memfd = quarn::system::UniqueFd::adopt(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (memfd && ::ftruncate(memfd.get(), 8192) == 0) ::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK);
  reader.addDescriptor(std::move(memfd));
}

void touch(const Object& object) {
  // Read everything a receiver would read.
  (void)object.description();
  if (object.is(Type::fd)) ::close(object.duplicateFd());
  if (object.is(Type::sharedMemory)) (void)MappedRegion::map(object);
  object.forEachElement([](std::size_t, const Object& element) {
    touch(element);
    return true;
  });
  object.forEachEntry([](std::string_view, const Object& value) {
    touch(value);
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As a bare body with descriptors at hand.
  {
    std::vector<quarn::system::UniqueFd> fds;
    fds.push_back(quarn::system::UniqueFd::adopt(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    auto object = wire::decodeBody({data, size}, nullptr, fds);
    if (object) touch(*object);
  }
  // As a stream of frames, split at an input-chosen point.
  wire::FrameReader reader(1 << 20);
  addDescriptors(reader);
  // Regions named by number live for the stream, as on a connection.
  detail::ReceivedRegions regions;
  std::size_t at = 0;
  std::size_t chunk = size ? 1 + data[0] % 61 : 1;
  while (at < size) {
    auto buffer = reader.buffer();
    std::size_t n = std::min({buffer.size(), size - at, chunk});
    std::memcpy(buffer.data(), data + at, n);
    at += n;
    if (!reader.received(n)) break;
    while (auto frame = reader.pop()) {
      if (frame->header.kind == static_cast<std::uint16_t>(wire::FrameKind::forget)) {
        if (auto numbers = detail::decodeForgotten(frame->body, frame->header.bodyLength))
          for (auto number : *numbers) (void)regions.forget(number);
        continue;
      }
      auto body = wire::decodeBody(frame->bytes(), frame->owner, frame->fds, &regions);
      if (body) touch(*body);
    }
  }
  return 0;
}
