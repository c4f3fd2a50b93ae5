/*
 * Holds the shared steps around a server request: finding the caller's ids, encoding a name, and
 * translating or describing a failure afterwards. The call context is task-local, so the ids
 * depend on the task that asks.
 */
#include "fsmodule/volume/request_conventions.h"

#include "fsmodule/common/module_log.h"
#include "platform/system/system_version.h"

namespace quarn::fsmodule {

const runtime::TaskLocal<std::optional<fskit::FSContext>>& callContext() {
  // Never destroyed: pool tasks serve requests during exit.
  static const auto& context = *new runtime::TaskLocal<std::optional<fskit::FSContext>>(std::nullopt);
  return context;
}

RequestCaller requestCaller() {
  // Checked before the context, so below 27.0 even a bound context is ignored and the ids stay 0
  // and 0.
  if (!system::systemVersion().atLeast(27, 0)) return {};
  const auto context = callContext().get();
  if (!context) return {};
  return {context->effectiveUserID, context->effectiveGroupID};
}

channel::BodySegment nameSegment(const fskit::FSFileName& name) {
  const std::string& bytes = name.data();
  if (bytes.empty()) {
    fsModuleLog().error("Empty file name");
    throw system::Errno(EINVAL);
  }
  // The NUL becomes part of the string's length, so "doc" travels as 4 bytes.
  std::string terminated = bytes;
  terminated.push_back('\0');
  return channel::BodySegment::managedCopy(std::string_view(terminated));
}

// Sorts the failure into an errno value or -1, then lets the family replace it. Under accessCheck,
// ENOSYS turns into ENOTSUP and EACCES comes out unchanged. The failure must not be null.
void rethrowFailure(std::exception_ptr failure, FailureFamily family) {
  int value = 0;
  try {
    std::rethrow_exception(failure);
  } catch (const system::Errno& error) {
    value = error.value();
  } catch (...) {
    value = -1;  // not an errno value
  }
  switch (family) {
    case FailureFamily::passedOn:
      break;
    case FailureFamily::extendedAttributes:
    case FailureFamily::synchronize:
      if (value == ENOSYS) throw system::Errno(ENOTSUP);
      if (value < 0) throw system::Errno(ENXIO);
      break;
    case FailureFamily::accessCheck:
      if (value == ENOSYS) throw system::Errno(ENOTSUP);
      if (value < 0) throw system::Errno(EIO);
      break;
    case FailureFamily::volumeInitialization:
      throw system::Errno(EIO);
  }
  // Reached when the family had no replacement; the original exception goes on with its type and
  // text intact.
  std::rethrow_exception(failure);
}

std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an error of unknown type";
  }
}

}  // namespace quarn::fsmodule
