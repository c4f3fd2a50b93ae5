#pragma once
// What the two adapters share: the one volume core each forwards to, how
// each is made (the core made from the resource and initialised, its
// failures turned into the host's POSIX errors), and the start of every
// call (the call frame, with the core and the objects the call lends kept
// alive until it has answered).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "fsmodule/adapters/call_frame.h"
#include "fsmodule/volume/build_identity.h"
#include "fsmodule/volume/volume.h"
#include "platform/fskit/context.h"
#include "platform/fskit/data.h"
#include "platform/fskit/resource.h"
#include "platform/fskit/values.h"
#include "platform/runtime/async.h"
#include "platform/system/errno.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule::adapters {

class VolumeAdapter {
public:
  // The core, set once when the adapter is made.
  const std::shared_ptr<Volume> volume;

  struct Core {
    std::shared_ptr<Volume> volume;
    Volume::Registration registration;
  };
  // A core made from `resource` and initialised. An Errno of either step is
  // thrown as the host's POSIX error of that number (EINVAL: the resource
  // names no volume; EIO: its server could not be reached and greeted).
  static runtime::Async<Core> makeCore(std::shared_ptr<fskit::FSResource> resource, const BuildIdentity& build,
                                       const time::Clock& clock);

  // Both generations ask the host to deactivate items on every occasion.
  static constexpr fskit::FSItemDeactivationOptions kItemDeactivationPolicy = fskit::FSItemDeactivationOptions::always;

protected:
  explicit VolumeAdapter(std::shared_ptr<Volume> core) : volume(std::move(core)) {}
  ~VolumeAdapter() = default;

  // Starts the call's task: `operation` runs with `context` bound (none:
  // nothing bound) while the core and `lent` are held; then `finished` gets
  // its value or the host's error (see startCall).
  template <class T, class Finished, class... Lent>
  void run(std::optional<fskit::FSContext> context, std::string_view function, runtime::Async<T> operation,
           Finished finished, Lent... lent) const {
    runtime::Async<T> held = holding(std::tuple(volume, std::move(lent)...), std::move(operation));
    startCall(context, function, std::move(held), std::move(finished));
  }

  // The operation of calls that have no work (mount, unmount).
  static runtime::Async<void> nothingToDo();
  // The host gives up an item's resources: EIO for an item none of ours.
  static runtime::Async<void> deactivateHostItem(Volume& volume, fskit::FSItemRef item);
  // `result`, or EIO when the host's initializer answered none.
  template <class R>
  static std::shared_ptr<R> resultOrEIO(std::shared_ptr<R> result) {
    if (!result) throw system::Errno(EIO);
    return result;
  }

  // The operation of calls the volume reports inhibited (seek,
  // preallocation): the host has no reason to make them, so they fail.
  template <class T>
  static runtime::Async<T> refused() {
    throw system::Errno(ENOTSUP);
    co_return T{};
  }
  // `operation` with its value dropped, for replies that carry none.
  template <class T>
  static runtime::Async<void> discarding(runtime::Async<T> operation) {
    co_await std::move(operation);
  }
  // An extended attribute's value as the volume takes it.
  static std::optional<std::string> xattrValue(const std::optional<fskit::FSData>& value) {
    if (!value) return std::nullopt;
    return std::string(value->view());
  }

private:
  // `kept` outlives the operation's frame: parameters end last-first.
  template <class T, class Kept>
  static runtime::Async<T> holding(Kept kept, runtime::Async<T> operation) {
    (void)kept;
    co_return co_await std::move(operation);
  }
};

}  // namespace quarn::fsmodule::adapters
