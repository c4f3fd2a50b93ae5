#pragma once
// What every volume operation shares when it talks to the FUSE server: who a
// request claims to come from (the host's call context, bound by the adapter
// of the newer interface generation), how a file name travels, how a payload
// becomes the adapter's reply value, and which failures become which errno
// values.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "fsmodule/channel/request.h"
#include "platform/fskit/context.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/values.h"
#include "platform/runtime/task_local.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule {

// The host's context of the call being served, when the adapter bound one.
const runtime::TaskLocal<std::optional<fskit::FSContext>>& callContext();

// The uid and gid a request carries: the bound context's effective user and
// group from system version 27.0 on, 0 and 0 otherwise.
struct RequestCaller {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};
RequestCaller requestCaller();

// A file name as one body segment: its bytes unchanged, then one NUL. An
// empty name is never sent: it is logged ("Empty file name") and refused
// with EINVAL.
channel::BodySegment nameSegment(const fskit::FSFileName& name);

// Turns an operation's payload into the adapter's reply value, and carries
// the attributes the adapter wants back with it.
template <class Payload, class Result>
class ResultBuilder {
public:
  using Conversion = std::function<std::optional<Result>(Payload)>;
  ResultBuilder(fskit::FSItemAttribute wanted, Conversion convert)
      : wanted_(wanted), convert_(std::move(convert)) {}

  fskit::FSItemAttribute wantedAttributes() const { return wanted_; }
  // EIO when the conversion yields nothing; its own errors pass on.
  Result build(Payload payload) const {
    std::optional<Result> result = convert_(std::move(payload));
    if (!result) throw system::Errno(EIO);
    return std::move(*result);
  }

private:
  fskit::FSItemAttribute wanted_;
  Conversion convert_;
};

// The same for operations without a payload.
template <class Result>
class ResultBuilder<void, Result> {
public:
  using Conversion = std::function<std::optional<Result>()>;
  ResultBuilder(fskit::FSItemAttribute wanted, Conversion convert)
      : wanted_(wanted), convert_(std::move(convert)) {}

  fskit::FSItemAttribute wantedAttributes() const { return wanted_; }
  Result build() const {
    std::optional<Result> result = convert_();
    if (!result) throw system::Errno(EIO);
    return std::move(*result);
  }

private:
  fskit::FSItemAttribute wanted_;
  Conversion convert_;
};

// How a family of operations reports a failed exchange with the server.
enum class FailureFamily {
  passedOn,              // everything as it came
  extendedAttributes,    // ENOSYS -> ENOTSUP; a failure that is no errno -> ENXIO
  synchronize,           // the same
  accessCheck,           // ENOSYS -> ENOTSUP; a failure that is no errno -> EIO
  volumeInitialization,  // everything -> EIO
};

// Rethrows `failure` as `family` reports it.
[[noreturn]] void rethrowFailure(std::exception_ptr failure, FailureFamily family);

// The text of a failure for log lines ("%@").
std::string describeFailure(std::exception_ptr failure);

}  // namespace quarn::fsmodule
