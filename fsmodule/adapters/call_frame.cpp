#include "fsmodule/adapters/call_frame.h"

#include "fsmodule/common/module_log.h"
#include "platform/fskit/errors.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule::adapters {

std::exception_ptr hostError(std::exception_ptr failure, std::string_view function) {
  try {
    std::rethrow_exception(failure);
  } catch (const fskit::FSError& error) {
    if (error.domain() == fskit::FSKitErrorDomain) return failure;
  } catch (const system::Errno& error) {
    return std::make_exception_ptr(fskit::fs_errorForPOSIXError(error.value()));
  } catch (...) {
  }
  fsModuleLog().error("%s threw a non-Errno error: %@", function, describeFailure(failure));
  return failure;
}

}  // namespace quarn::fsmodule::adapters
