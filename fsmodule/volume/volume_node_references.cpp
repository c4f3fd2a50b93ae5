// Giving the server back what the module holds of its nodes: lookups
// (FORGET) and open file handles (RELEASE).
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::forget(NodeIdentifier node, std::int64_t lookups) {
  // Node 0 names nothing and the root is never forgotten.
  if (node.identifier < 2) co_return;
  auto open = requireChannel();
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_forget_in>(
      [lookups](fuse::fuse_forget_in& in) { in.nlookup = static_cast<std::uint64_t>(lookups); }));
  channel::Request request = makeRequest(*open, node.identifier, fuse::fuse_opcode::FUSE_FORGET, body);
  runtime::Async<void> sending = open->send(request);
  co_await std::move(sending);
}

runtime::Async<void> Volume::closeFileHandle(std::shared_ptr<const Item::FileHandle> handle, NodeIdentifier node) {
  auto open = requireChannel();
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_release_in>([&handle](fuse::fuse_release_in& in) {
    in.fh = handle->handle;
    in.flags = handle->flags;
  }));
  channel::Request request = makeRequest(*open, node.identifier, fuse::fuse_opcode::FUSE_RELEASE, body);
  std::exception_ptr failure;
  try {
    runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
    co_await std::move(exchanging);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fsModuleLog().error("Failed to close file handle: %@", describeFailure(failure));
}

}  // namespace quarn::fsmodule
