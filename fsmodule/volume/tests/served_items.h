#pragma once
// A served volume (served_volume.h) with its root handed out, on the manual
// test clock, and the helpers the item operation tests share: builders that
// pass the payload through, a scripted lookup, and the requests the server
// received since a mark.

#include <string>

#include "fsmodule/volume/tests/served_volume.h"

namespace quarn::fsmodule::testing {

using fuse::fuse_opcode;
using quarn::testing::RecordedRequest;

// A builder that hands the payload back, as the older adapter's do, asking
// for `wanted` attributes.
template <class Payload>
ResultBuilder<Payload, Payload> passThrough(fskit::FSItemAttribute wanted = {}) {
  return ResultBuilder<Payload, Payload>(wanted, [](Payload payload) { return std::optional<Payload>(std::move(payload)); });
}

inline fuse::fuse_attr_out attrOut(std::uint64_t node, std::uint32_t mode, std::uint64_t size, std::uint64_t valid) {
  fuse::fuse_attr_out out{};
  out.attr_valid = valid;
  out.attr.ino = node;
  out.attr.mode = mode;
  out.attr.size = size;
  out.attr.nlink = 1;
  return out;
}

// The answer to an OPEN or OPENDIR: handle `fh`, with `openFlags`.
inline fuse::fuse_open_out openOut(std::uint64_t fh, std::uint32_t openFlags = 0) {
  fuse::fuse_open_out out{};
  out.fh = fh;
  out.open_flags = openFlags;
  return out;
}

inline fuse::fuse_entry_out entryOut(std::uint64_t node, std::uint32_t mode = 0100644, std::uint64_t attrValid = 60) {
  auto entry = quarn::testing::FusePeer::entry(node, 0, mode);
  entry.attr_valid = attrValid;
  return entry;
}

class ServedItems : public ServedVolume {
protected:
  // The volume, initialised against the standard script with `initFlags`.
  void serve(std::uint32_t initFlags = 0) {
    peer.serveStandardVolume(initFlags);
    const UUID uuid = UUID::random();
    daemon.advertise(uuid, FakeDaemon::Discovery::serve, peer.endpoint(), 1);
    volume = makeDeviceVolume(uuid, kQuarnLocalBuild, testClock());
    runtime::blockingWait(volume->initialize());
    root = std::dynamic_pointer_cast<Item>(
        runtime::blockingWait(volume->activate<fskit::FSItemRef>({}, passThrough<fskit::FSItemRef>())));
  }

  // The item `entry` names, found by one scripted LOOKUP of `name`.
  ItemRef lookup(const std::string& name, const fuse::fuse_entry_out& entry, ItemRef directory = nullptr) {
    peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entry), 1);
    return runtime::blockingWait(volume->lookupItem(fskit::FSFileName::withString(name), directory ? directory : root,
                                                    passThrough<Volume::LookupPayload>()))
        .found;
  }
  std::shared_ptr<FileItem> lookupFile(const std::string& name, std::uint64_t node, std::uint32_t mode = 0100644) {
    return std::dynamic_pointer_cast<FileItem>(lookup(name, entryOut(node, mode)));
  }

  // Marks where the requests so far end.
  std::size_t mark() { return peer.requests().size(); }
  // The requests after `from`, once at least `count` of them arrived.
  std::vector<RecordedRequest> since(std::size_t from, std::size_t count = 0) {
    if (count > 0) peer.awaitRequests(from + count);
    auto all = peer.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  static std::vector<fuse_opcode> opcodes(const std::vector<RecordedRequest>& requests) {
    std::vector<fuse_opcode> result;
    for (const auto& request : requests) result.push_back(request.opcode());
    return result;
  }

  // Runs `body` under the write locks of `items`, as operations do.
  template <class F>
  auto underWriteLocks(std::vector<ItemRef> items, F body) {
    std::vector<Item::LockStateConstraint> constraints;
    for (auto& item : items) constraints.push_back(Item::LockStateConstraint::writing(item));
    return runtime::blockingWait(Item::withLocks(std::move(constraints), std::move(body)));
  }

  std::shared_ptr<Volume> volume;
  ItemRef root;
};

}  // namespace quarn::fsmodule::testing
