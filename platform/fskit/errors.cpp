/*
 * Builds error objects whose message is formatted once, at construction, so what() only returns a
 * pointer that lasts as long as the error.
 */
#include "platform/fskit/errors.h"

#include <fmt/format.h>

namespace quarn::fskit {

FSError::FSError(std::string_view domain, std::int64_t code, std::map<std::string, std::string> userInfo)
    : domain_(domain),
      code_(code),
      userInfo_(std::move(userInfo)),
      description_(fmt::format("The operation couldn't be completed. ({} error {}.)", domain, code)) {}

FSError fs_errorForPOSIXError(int errnoValue) { return FSError(NSPOSIXErrorDomain, errnoValue); }

}  // namespace quarn::fskit
