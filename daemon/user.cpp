/*
 * Builds a User from a numeric ID or its command-line text; the text is checked digit by digit and
 * converted before both forms share one user database lookup.
 */
#include "daemon/user.h"

#include <charconv>

#include "platform/system/user_database.h"

namespace quarn::daemon {

std::optional<User> User::withUserID(std::uint32_t userID) {
  auto entry = system::userWithID(userID);
  if (!entry || entry->name.empty()) return std::nullopt;
  return User{std::move(entry->name), userID, static_cast<std::uint32_t>(entry->groupID)};
}

std::optional<User> User::fromArgument(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The conversion is range-checked: "4294967295" still fits, while "4294967296" gives nothing
  // instead of wrapping to 0.
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return withUserID(value);
}

}  // namespace quarn::daemon
