/*
 * Copies a variable's value out of the environment; one set to nothing gives an empty string, not
 * nullopt.
 */
#include "platform/system/environment.h"

#include <cstdlib>

namespace quarn::system {
std::optional<std::string> environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
}  // namespace quarn::system
