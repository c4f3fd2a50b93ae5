// The calls on contents of the newer generation: opening and closing,
// reading and writing, extended attributes, and the seek and preallocation
// calls that the volume reports inhibited.

#include "fsmodule/adapters/golden_gate_volume.h"
#include "fsmodule/adapters/result_builders.h"
#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule::adapters {

using namespace fskit;

// Opens the item in the volume and then grants a fixed coherency, whatever cache mode the host
// asked for. The reply is made only after the volume's open has succeeded; a failure there skips
// it and travels on as the call's error.
void GoldenGateVolume::openItem(FSItemRef item, FSVolumeOpenModes modes, FSDataCacheMode, FSContext context,
                                FSResultHandler<FSOpenItemResult> reply) {
  // The result is whatever the host's initializer answers, none included:
  // opening has nothing to undo.
  auto opening = [volume = volume, item = std::move(item), modes]() -> runtime::Async<std::shared_ptr<FSOpenItemResult>> {
    runtime::Async<void> work = volume->open(item, modes);
    co_await std::move(work);
    co_return FSOpenItemResult::make(kGrantedCoherency);
  };
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame. The
  // closure is therefore moved into invokeOwned instead of being called here, where it would die
  // when this method returns while the call may still be waiting.
  answer<FSOpenItemResult>(context, "open(_:modes:cacheMode:context:)", runtime::invokeOwned(std::move(opening)),
                           std::move(reply));
}

void GoldenGateVolume::closeItem(FSItemRef item, FSContext context, FSCompletionHandler reply) {
  // The host is not told of a failure: the handle has left the item anyway.
  auto closing = [volume = volume, item = std::move(item)]() -> runtime::Async<void> {
    std::exception_ptr failure;
    try {
      runtime::Async<void> work = volume->close(item);
      co_await std::move(work);
    } catch (...) {
      // Catches everything, so closing itself ends normally even when the volume reports a
      // failure; the log entry is the only trace of it.
      failure = std::current_exception();
    }
    if (failure) fsModuleLog().error("Failed to close item: %@", describeFailure(failure));
  };
  // The host's handler takes no error, so this adapter drops the argument and replies in either
  // case.
  run<void>(context, "close(_:context:)", runtime::invokeOwned(std::move(closing)),
            [reply = std::move(reply)](std::exception_ptr) { reply(); });
}

// Does not consult the volume: the item and the requested cache mode are ignored, and the answer
// is the same coherency that openItem grants.
void GoldenGateVolume::upgradeItem(FSItemRef, FSDataCacheMode, FSContext context,
                                   FSResultHandler<FSUpgradeItemResult> reply) {
  auto upgrading = []() -> runtime::Async<std::shared_ptr<FSUpgradeItemResult>> {
    co_return FSUpgradeItemResult::make(kGrantedCoherency);
  };
  answer<FSUpgradeItemResult>(context, "upgrade(_:cacheMode:context:)", runtime::invokeOwned(std::move(upgrading)),
                              std::move(reply));
}

// The host passes no context for reads, so none is bound. The byte count in the reply is the
// volume's own, not the length that was requested.
void GoldenGateVolume::read(FSItemRef item, std::int64_t offset, std::int64_t length,
                            std::shared_ptr<FSMutableFileDataBuffer> buffer, FSResultHandler<FSReadFileResult> reply) {
  auto builder = handlerResult<FSReadFileResult, Volume::ReadPayload>([](Volume::ReadPayload p) {
    return FSReadFileResult::make(p.bytesRead, std::move(p.itemAttributes));
  });
  // The volume receives only a reference to the buffer, so the shared pointer goes along to answer
  // as well. It is copied, not moved: arguments are evaluated in no fixed order, and a move could
  // empty it before it is dereferenced.
  answer<FSReadFileResult>(std::nullopt, "read(from:at:length:into:)",
                           volume->read(std::move(item), offset, length, *buffer, std::move(builder)),
                           std::move(reply), buffer);
}

// Like read, this comes without a context. The free space in the reply is a default-constructed
// value, not a figure from the volume.
void GoldenGateVolume::write(FSData contents, FSItemRef item, std::int64_t offset,
                             FSResultHandler<FSWriteFileResult> reply) {
  auto builder = handlerResult<FSWriteFileResult, Volume::WritePayload>([](Volume::WritePayload p) {
    return FSWriteFileResult::make(p.bytesWritten, std::move(p.itemAttributes), FSFreeSpace());
  });
  // contents is used twice in this argument list, so it must not be moved in either place.
  answer<FSWriteFileResult>(std::nullopt, "write(contents:to:at:)",
                            volume->write(contents, std::move(item), offset, std::move(builder)),
                            std::move(reply), contents);
}

// Neither the item nor the position reaches the volume. The refusal still goes through answer, so
// the host gets its reply the same way as for other calls.
void GoldenGateVolume::seek(FSItemRef, std::int64_t, FSSeekRegion, FSContext context,
                            FSResultHandler<FSSeekRegionResult> reply) {
  answer<FSSeekRegionResult>(context, "seek(within:from:region:context:)", refused<std::shared_ptr<FSSeekRegionResult>>(),
                             std::move(reply));
}

void GoldenGateVolume::preallocateSpace(FSItemRef, std::int64_t, std::int64_t, FSPreallocateFlags, FSContext context,
                                        FSResultHandler<FSPreallocateResult> reply) {
  // Refused like seek, without looking at the range or the flags.
  answer<FSPreallocateResult>(context, "preallocateSpace(for:at:length:flags:context:)",
                              refused<std::shared_ptr<FSPreallocateResult>>(), std::move(reply));
}

void GoldenGateVolume::getXattr(FSFileName name, FSItemRef item, FSContext context,
                                FSResultHandler<FSGetXattrResult> reply) {
  auto builder = handlerResult<FSGetXattrResult, std::string>(
      [](std::string value) { return FSGetXattrResult::make(std::move(value)); });
  answer<FSGetXattrResult>(context, "xattr(named:of:context:)",
                           volume->xattr(std::move(name), std::move(item), std::move(builder)), std::move(reply));
}

void GoldenGateVolume::setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                                FSContext context, FSResultHandler<FSSetXattrResult> reply) {
  // Setting an attribute yields no payload, so the builder is made from a function without
  // arguments; the explicit std::function spells out that signature.
  auto builder = handlerResult<FSSetXattrResult>(std::function<std::shared_ptr<FSSetXattrResult>()>(
      [] { return FSSetXattrResult::make(FSFreeSpace()); }));
  // The value is optional and is converted by xattrValue. The policy is passed on beside it, so
  // how the two combine is left to the volume and not decided here.
  answer<FSSetXattrResult>(context, "setXattr(named:to:on:policy:context:)",
                           volume->setXattr(std::move(name), xattrValue(value), std::move(item), policy,
                                            std::move(builder)),
                           std::move(reply));
}

void GoldenGateVolume::listXattrs(FSItemRef item, FSContext context, FSResultHandler<FSListXattrsResult> reply) {
  // The names are moved into the result as the volume lists them, without filtering or sorting.
  auto builder = handlerResult<FSListXattrsResult, std::vector<FSFileName>>(
      [](std::vector<FSFileName> names) { return FSListXattrsResult::make(std::move(names)); });
  answer<FSListXattrsResult>(context, "xattrs(of:context:)", volume->xattrs(std::move(item), std::move(builder)),
                             std::move(reply));
}

}  // namespace quarn::fsmodule::adapters
