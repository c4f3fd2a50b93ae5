// Sequences of FUSE requests into one in-memory file system, as a hostile
// module might send them: lying lengths, unknown handles and nodes, names
// without terminators, renames into themselves. Input: records of
// [u16 length][u8 flags][length bytes]; each record is one request, split
// into two buffers at its middle when flags bit 0 is set and given a 64 KiB
// reply region when bit 1 is set. Node and handle numbers are kept small
// (taken modulo 8) so that requests meet the nodes earlier ones made.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "examples/memfs/memory_file_system.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  examples::MemoryFileSystem::Settings settings;
  settings.capacityBytes = 1 << 20;
  settings.maximumNodes = 256;
  examples::MemoryFileSystem fileSystem(settings);
  static std::vector<char> reply(65536);
  std::size_t at = 0;
  while (at + 3 <= size) {
    std::uint16_t length;
    std::memcpy(&length, data + at, sizeof length);
    const std::uint8_t flags = data[at + 2];
    at += 3;
    length = static_cast<std::uint16_t>(std::min<std::size_t>(length, size - at));
    std::vector<char> bytes(data + at, data + at + length);
    at += length;
    if (bytes.size() >= sizeof(fuse::fuse_in_header)) {
      fuse::fuse_in_header header;
      std::memcpy(&header, bytes.data(), sizeof header);
      header.nodeid %= 8;
      std::memcpy(bytes.data(), &header, sizeof header);
      // The requests whose first argument is a handle or a node: small too.
      using fuse::fuse_opcode;
      const auto opcode = static_cast<fuse_opcode>(header.opcode);
      const bool numbered = opcode == fuse_opcode::FUSE_READ || opcode == fuse_opcode::FUSE_WRITE ||
                            opcode == fuse_opcode::FUSE_RELEASE || opcode == fuse_opcode::FUSE_RELEASEDIR ||
                            opcode == fuse_opcode::FUSE_READDIR || opcode == fuse_opcode::FUSE_RENAME ||
                            opcode == fuse_opcode::FUSE_LINK;
      if (numbered && bytes.size() >= sizeof header + 8) {
        std::uint64_t number;
        std::memcpy(&number, bytes.data() + sizeof header, sizeof number);
        number %= 8;
        std::memcpy(bytes.data() + sizeof header, &number, sizeof number);
      }
    }
    iovec buffers[2];
    ssize_t count = 1;
    if ((flags & 1) && bytes.size() > 1) {
      buffers[0] = {bytes.data(), bytes.size() / 2};
      buffers[1] = {bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2};
      count = 2;
    } else {
      buffers[0] = {bytes.data(), bytes.size()};
    }
    examples::Request request(buffers, count, (flags & 2) ? reply.data() : nullptr, (flags & 2) ? reply.size() : 0);
    if (!request.isValid()) continue;
    examples::Replier none(nullptr, 0);
    fileSystem.handle(request, none);
  }
  return 0;
}
