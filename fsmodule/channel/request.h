#pragma once
// One FUSE request, complete and ready to send: a process-wide unique
// identifier, the wire message (fuse_in_header first) as regions, and an
// optional buffer lent to the FUSE file system for the reply's payload.
// The body is described as segments: bytes the request makes itself
// (consecutive ones share one buffer, so a typical request is one region)
// and existing memory that travels without a copy.

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "fsmodule/channel/message.h"
#include "fsmodule/channel/raw_data.h"

namespace quarn::channel {

class BodySegment {
public:
  struct Managed {
    std::int64_t byteCount = 0;
    // Writes exactly byteCount bytes; runs once, while the request is built.
    // Without one the bytes are zeros.
    std::function<void(MutableByteView)> initializer;
  };
  struct Unmanaged {
    RawDataRef data;
  };

  explicit BodySegment(Managed managed) : value_(std::move(managed)) {}
  explicit BodySegment(Unmanaged unmanaged) : value_(std::move(unmanaged)) {}

  // A record of type T, zero-filled.
  template <class T>
  static BodySegment managed() {
    static_assert(std::is_trivially_copyable_v<T>);
    return BodySegment(Managed{static_cast<std::int64_t>(sizeof(T)), {}});
  }
  // A record of type T, zero-filled, then changed by update(T&). The update
  // is kept as it is rather than in a std::function of its own: a small one
  // (a few captured values) then fits the segment's callback without an
  // allocation.
  template <class T, class Update>
    requires std::is_invocable_v<const Update&, T&>
  static BodySegment managed(Update update) {
    static_assert(std::is_trivially_copyable_v<T>);
    return BodySegment(Managed{static_cast<std::int64_t>(sizeof(T)), [update = std::move(update)](MutableByteView out) {
                                 T value{};
                                 std::memset(static_cast<void*>(&value), 0, sizeof(T));
                                 update(value);
                                 std::memcpy(out.data(), &value, sizeof(T));
                               }});
  }
  // A copy of `bytes`, made when the request is built.
  static BodySegment managedCopy(std::vector<std::byte> bytes);
  static BodySegment managedCopy(std::string_view text);  // the characters, no terminator
  static BodySegment managed(std::int64_t byteCount, std::function<void(MutableByteView)> initializer) {
    return BodySegment(Managed{byteCount, std::move(initializer)});
  }
  // Caller memory sent without a copy as shareable memory. The caller keeps
  // it alive and unchanged until the reply has arrived.
  static BodySegment unmanagedSharable(ByteView bytes);

  std::int64_t count() const;
  bool isManaged() const { return std::holds_alternative<Managed>(value_); }
  const Managed& managedValue() const { return std::get<Managed>(value_); }
  const Unmanaged& unmanagedValue() const { return std::get<Unmanaged>(value_); }

private:
  std::variant<Managed, Unmanaged> value_;
};

using RequestBody = std::vector<BodySegment>;

class Request final : public Message {
public:
  // Shareable runs come from `pool`: for a request to a channel's peer, the
  // channel's own (Channel::sharedMemoryPool), so that its regions are
  // reused for that peer.
  Request(std::uint64_t nodeID, fuse::fuse_opcode operation, std::uint32_t user, std::uint32_t group,
          std::uint32_t process, RawDataRef reply, const RequestBody& body,
          memory::SharedMemoryPool& pool = memory::SharedMemoryPool::shared());

  // The same with the body made by `build` (called once, before the unique
  // identifier is drawn).
  template <class Build>
    requires std::is_invocable_r_v<RequestBody, Build>
  Request(std::uint64_t nodeID, fuse::fuse_opcode operation, std::uint32_t user, std::uint32_t group,
          std::uint32_t process, RawDataRef reply, Build&& build,
          memory::SharedMemoryPool& pool = memory::SharedMemoryPool::shared())
      : Request(nodeID, operation, user, group, process, std::move(reply), RequestBody(std::forward<Build>(build)()),
                pool) {}

  // STATFS and DESTROY for node 1, caller 0, no body; each call draws a new
  // unique identifier.
  static Request statfs();
  static Request destroy();

  std::uint64_t unique() const { return unique_; }
  const DiscontiguousData& body() const override { return body_; }
  const Request* asRequest() const override { return this; }
  const RawDataRef& reply() const { return reply_; }

  // Where the process-wide counter goes on (tests of the wrap-around).
  static void setNextUniqueForTesting(std::uint64_t next);

private:
  std::uint64_t unique_ = 0;
  DiscontiguousData body_;
  RawDataRef reply_;
};

}  // namespace quarn::channel
