// Feeds arbitrary READDIR replies to a directory listing. The first byte
// picks the wanted attributes and the packer's size; the rest is cut into
// replies, each prefixed by its 16-bit length, answered in order (then the
// end of the directory). LOOKUPs are answered by the name's first byte:
// gone, nodeid 0, a failure, or a node. Nothing a server sends may crash
// the module, make it loop, pack a name the host cannot use, or lose track
// of a lookup it was handed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fsmodule/volume/directory_listing.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"

using namespace quarn;

namespace {

// Counts what the listing packs and checks each name.
class CheckingPacker final : public fskit::FSDirectoryEntryPacker {
public:
  explicit CheckingPacker(std::size_t capacity) : capacity_(capacity) {}
  bool packEntry(const fskit::FSFileName& name, fskit::FSItemType, fskit::FSItemID, fskit::FSDirectoryCookie,
                 const fskit::FSItemAttributes*) override {
    const auto& bytes = name.data();
    if (bytes.empty() || bytes.find('/') != std::string::npos || bytes.find('\0') != std::string::npos) {
      __builtin_trap();
    }
    if (packed_ == capacity_) return false;
    ++packed_;
    return true;
  }

private:
  std::size_t capacity_;
  std::size_t packed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool wantAttributes = data[0] & 1;
  CheckingPacker packer((data[0] >> 1) + 1);
  std::size_t at = 1;
  std::size_t lookups = 0, handedOut = 0, readdirs = 0;

  fsmodule::DirectoryListing listing{fskit::FSItemID{2}, fskit::FSItemID{1},
                                     wantAttributes ? fskit::FSItemAttribute::size | fskit::FSItemAttribute::parentID
                                                    : fskit::FSItemAttribute(),
                                     packer, {}, {}, {}};
  listing.readDirectory = [&](std::uint64_t) -> runtime::Async<std::string> {
    ++readdirs;
    if (at + 2 > size) co_return std::string();
    const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    std::string reply(reinterpret_cast<const char*>(data + at + 2), length);
    at += 2 + length;
    co_return reply;
  };
  listing.lookUp = [&](const fskit::FSFileName& name) -> runtime::Async<fuse::fuse_entry_out> {
    ++lookups;
    const auto first = static_cast<unsigned char>(name.data()[0]);
    if (first % 4 == 0) throw system::Errno(ENOENT);
    if (first % 4 == 2) throw system::Errno(EACCES);
    fuse::fuse_entry_out entry{};
    if (first % 4 == 3) {
      entry.nodeid = 100 + name.data().size();
      entry.attr.ino = entry.nodeid;
      entry.attr.mode = 0100644;
      ++handedOut;
    }
    co_return entry;
  };
  try {
    runtime::blockingWait(listing.run(0));
  } catch (const system::Errno& error) {
    if (error.value() != EIO) __builtin_trap();
  }
  // Every lookup that named a node, and only those, is to be given back.
  if (listing.forgets.size() != handedOut || lookups < handedOut) __builtin_trap();
  // Each READDIR but the last consumed input or packed: no endless loop.
  if (readdirs > size + 2) __builtin_trap();
  return 0;
}
