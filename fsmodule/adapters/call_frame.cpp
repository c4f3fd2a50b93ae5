/*
 * Sorts a failure by its type and turns it into the error the host receives.
 */
#include "fsmodule/adapters/call_frame.h"

#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule::adapters {

namespace detail {

std::exception_ptr hostErrorOfFSError(const fskit::FSError& error, std::string_view function) {
  // Relies on being called from a catch clause: current_exception() gives the original object, so
  // an error of the host's domain passes unchanged.
  if (error.domain() == fskit::FSKitErrorDomain) return std::current_exception();
  return hostErrorOfOther(function);
}

std::exception_ptr hostErrorOfErrno(const system::Errno& error) {
  return std::make_exception_ptr(fskit::fs_errorForPOSIXError(error.value()));
}

std::exception_ptr hostErrorOfOther(std::string_view function) {
  auto failure = std::current_exception();
  fsModuleLog().error("%s threw a non-Errno error: %@", function, describeFailure(failure));
  return failure;
}

}  // namespace detail

std::exception_ptr hostError(std::exception_ptr failure, std::string_view function) {
  try {
    // Throwing again is the only way to learn the type of a stored exception. The pointer must not
    // be null.
    std::rethrow_exception(failure);
  } catch (const fskit::FSError& error) {
    return detail::hostErrorOfFSError(error, function);
  } catch (const system::Errno& error) {
    return detail::hostErrorOfErrno(error);
  } catch (...) {
    return detail::hostErrorOfOther(function);
  }
}

}  // namespace quarn::fsmodule::adapters
