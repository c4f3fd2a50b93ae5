/*
 * Formats the call, the subject and the errno's text into what(), before call is moved into its
 * member.
 */
#include "platform/usfs/usfs_error.h"

#include <cstring>

#include <fmt/format.h>

namespace quarn::usfs {

UsfsError::UsfsError(std::string call, std::string subject, int error)
    : std::runtime_error(fmt::format("{} {}: {}", call, subject, std::strerror(error))),
      call_(std::move(call)),
      error_(error) {}

}  // namespace quarn::usfs
