/*
 * Builds the text an Errno carries from the C library's name and description tables, or from the
 * bare number when it has no name.
 */
#include "platform/system/errno.h"

#include <cstring>

#include <fmt/format.h>

namespace quarn::system {

std::string Errno::describe(int value) {
  const char* name = ::strerrorname_np(value);
  const char* text = ::strerrordesc_np(value);
  if (name == nullptr) return fmt::format("errno {}", value);
  return fmt::format("{} ({}): {}", name, value, text ? text : "unknown error");
}

}  // namespace quarn::system
