// The access check: the host's fine-grained action bits asked of the FUSE
// server as one ACCESS. The classic read, write and execute bits always
// travel; the host's own bits go along once the server agreed at INIT.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

using fuse::fuse_opcode;
using Constraint = Item::LockStateConstraint;

namespace {

constexpr std::uint32_t kReadBits = 0xa82;    // read data, attributes, xattrs, security
constexpr std::uint32_t kWriteBits = 0x1574;  // write, delete, append, delete child, write attributes, xattrs, security
constexpr std::uint32_t kExecuteBits = 0x8;
constexpr std::uint32_t kHostBits = 0x3ffe;   // 0x2 up to take ownership (0x2000)
constexpr std::uint32_t kClassicRead = 4, kClassicWrite = 2, kClassicExecute = 1;

}  // namespace

std::uint32_t Volume::fuseAccessMask(fskit::FSAccessMask requested, bool extended) {
  const std::uint32_t bits = requested.rawValue;
  std::uint32_t mask = 0;
  if (bits & kReadBits) mask |= kClassicRead;
  if (bits & kWriteBits) mask |= kClassicWrite;
  if (bits & kExecuteBits) mask |= kClassicExecute;
  // Take ownership alone maps to none of the classic bits: without the
  // extended checks the request is a plain existence test.
  if (extended) mask |= (bits & kHostBits) << 8;
  return mask;
}

runtime::Async<bool> Volume::accessGranted(fskit::FSItemRef item, fskit::FSAccessMask requested) {
  fsModuleLog().info("checkAccess() has been called");
  ItemRef ours = itemArgument(item);
  auto open = requireChannel();
  const std::uint32_t mask = fuseAccessMask(requested, !isExtendedAccessInhibited);
  int answer = 0;
  std::exception_ptr failure;
  try {
    runtime::Async<void> asking = Item::withLocks(
        Item::locks(Constraint::writing(ours)), [this, &open, &ours, mask]() -> runtime::Async<void> {
          channel::RequestBody body;
          body.push_back(channel::BodySegment::managed<fuse::fuse_access_in>([mask](fuse::fuse_access_in& in) { in.mask = mask; }));
          channel::Request request = makeRequest(*open, ours->nodeID.identifier, fuse_opcode::FUSE_ACCESS, body);
          runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
          co_await std::move(exchanging);
        });
    co_await std::move(asking);
  } catch (const system::Errno& error) {
    answer = error.value();
    if (answer != EACCES && answer != EROFS && answer != ETXTBSY) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrowFailure(failure, FailureFamily::accessCheck);
  co_return answer == 0;
}

}  // namespace quarn::fsmodule
