#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quarn::system {
// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> environmentValue(std::string_view name);
}  // namespace quarn::system
