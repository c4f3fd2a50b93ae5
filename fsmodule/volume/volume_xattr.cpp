// Extended attributes: listing, reading, setting and removing. Listing and
// reading ask the server for the size first and then fetch exactly that
// many bytes, under the item's write lock so that no other operation of the
// module on the item comes between. Removal is a SETXATTR with an all-zero
// header and no value, which is what the module's servers take as removal.
#include "fsmodule/volume/volume.h"
#include "fsmodule/volume/xattr_sizes.h"

namespace quarn::fsmodule {
namespace {

using C = Item::LockStateConstraint;
using fuse::fuse_opcode;

// The SETXATTR flags of a policy: the host system's create-only (2) and
// replace-only (4) options.
std::uint32_t setxattrFlags(fskit::FSSetXattrPolicy policy) {
  switch (policy) {
    case fskit::FSSetXattrPolicy::mustCreate: return 2;
    case fskit::FSSetXattrPolicy::mustReplace: return 4;
    default: return 0;
  }
}

// Every maximal run of non-NUL bytes is one name, in order; empty runs give
// none, and a last run without its NUL still does.
std::vector<fskit::FSFileName> splitNames(channel::ByteView bytes) {
  std::vector<fskit::FSFileName> names;
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  std::size_t start = 0;
  for (std::size_t at = 0; at <= bytes.size(); ++at) {
    if (at < bytes.size() && text[at] != '\0') continue;
    if (at > start) names.push_back(fskit::FSFileName::withData(std::string_view(text + start, at - start)));
    start = at + 1;
  }
  return names;
}

// The size a GETXATTR or LISTXATTR size query answers.
std::uint32_t answeredSize(channel::Reply reply, std::int64_t maximumSizeInBits) {
  return announcedXattrSize(std::move(reply).consumeAs<fuse::fuse_getxattr_out>(
                                [](const fuse::fuse_getxattr_out& out) { return out.size; }),
                            maximumSizeInBits);
}

// The first `size` bytes of a fetch's answer, taken by `take`: fewer are
// the channel's short reply; bytes beyond them are ignored.
template <class Take>
auto fetched(channel::Reply reply, std::uint32_t size, Take take) {
  return reply.consumePart(size, std::move(take));
}

// One request about `item`, sent.
runtime::Async<channel::Reply> exchange(const Volume& volume, channel::Channel& open, const Item& item,
                                        fuse_opcode opcode, const channel::RequestBody& body) {
  return open.process(volume.makeRequest(open, item.nodeID.identifier, opcode, body));
}

channel::RequestBody getxattrBody(std::uint32_t size, const fskit::FSFileName* name) {
  channel::RequestBody body;
  body.push_back(
      channel::BodySegment::managed<fuse::fuse_getxattr_in>([size](fuse::fuse_getxattr_in& in) { in.size = size; }));
  if (name) body.push_back(nameSegment(*name));
  return body;
}

// Runs `exchange` under the item's write lock, with every failure inside it
// reported as extended-attribute operations report them.
template <class Exchange>
runtime::Async<void> underItemLock(ItemRef item, Exchange exchange) {
  std::exception_ptr failure;
  try {
    runtime::Async<void> locked = Item::withLocks(Item::locks(C::writing(item)), std::move(exchange));
    co_await std::move(locked);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrowFailure(failure, FailureFamily::extendedAttributes);
}

}  // namespace

runtime::Async<void> Volume::xattrsCore(fskit::FSItemRef item, Deliver<std::vector<fskit::FSFileName>> deliver) {
  ItemRef target = itemArgument(item);
  auto open = requireChannel();
  runtime::Async<void> listing = underItemLock(target, [&]() -> runtime::Async<void> {
    runtime::Async<channel::Reply> querying =
        exchange(*this, *open, *target, fuse_opcode::FUSE_LISTXATTR, getxattrBody(0, nullptr));
    channel::Reply answer = co_await std::move(querying);
    const std::uint32_t size = answeredSize(std::move(answer), maximumXattrSizeInBits);
    if (size == 0) {
      deliver({});
      co_return;
    }
    runtime::Async<channel::Reply> fetching =
        exchange(*this, *open, *target, fuse_opcode::FUSE_LISTXATTR, getxattrBody(size, nullptr));
    channel::Reply reply = co_await std::move(fetching);
    deliver(fetched(std::move(reply), size, [](channel::ByteView bytes) { return splitNames(bytes); }));
  });
  co_await std::move(listing);
}

runtime::Async<void> Volume::xattrCore(fskit::FSFileName name, fskit::FSItemRef item, Deliver<std::string> deliver) {
  ItemRef target = itemArgument(item);
  auto open = requireChannel();
  runtime::Async<void> reading = underItemLock(target, [&]() -> runtime::Async<void> {
    runtime::Async<channel::Reply> querying =
        exchange(*this, *open, *target, fuse_opcode::FUSE_GETXATTR, getxattrBody(0, &name));
    channel::Reply answer = co_await std::move(querying);
    const std::uint32_t size = answeredSize(std::move(answer), maximumXattrSizeInBits);
    if (size == 0) {
      deliver(std::string());
      co_return;
    }
    runtime::Async<channel::Reply> fetching =
        exchange(*this, *open, *target, fuse_opcode::FUSE_GETXATTR, getxattrBody(size, &name));
    channel::Reply reply = co_await std::move(fetching);
    deliver(fetched(std::move(reply), size, [](channel::ByteView bytes) {
      return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }));
  });
  co_await std::move(reading);
}

runtime::Async<void> Volume::setXattrCore(fskit::FSFileName name, std::optional<std::string> value,
                                          fskit::FSItemRef item, fskit::FSSetXattrPolicy policy,
                                          Deliver<void> deliver) {
  ItemRef target = itemArgument(item);
  auto open = requireChannel();
  runtime::Async<void> setting = underItemLock(target, [&]() -> runtime::Async<void> {
    const bool removing = policy == fskit::FSSetXattrPolicy::deleteXattr;
    if (!removing && !value) throw system::Errno(EINVAL);
    const auto size = removing ? 0u : setxattrValueSize(value->size());
    const auto flags = removing ? 0u : setxattrFlags(policy);
    channel::RequestBody body;
    body.push_back(channel::BodySegment::managed<fuse::fuse_setxattr_in>([size, flags](fuse::fuse_setxattr_in& in) {
      in.size = size;
      in.flags = flags;
    }));
    body.push_back(nameSegment(name));
    if (!removing && !value->empty()) body.push_back(channel::BodySegment::managedCopy(std::string_view(*value)));
    runtime::Async<channel::Reply> exchanging =
        exchange(*this, *open, *target, fuse_opcode::FUSE_SETXATTR, body);
    co_await std::move(exchanging);
    target->incrementAttributeGeneration();
    deliver();
  });
  co_await std::move(setting);
}

}  // namespace quarn::fsmodule
