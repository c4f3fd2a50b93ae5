#include "daemon/user.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace quarn::daemon {

std::optional<User> User::withUserID(std::uint32_t userID) {
  long recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(recommended > 0 ? static_cast<std::size_t>(recommended) : 16384);
  // A database entry larger than the recommended size is retried with more
  // room rather than taken for a missing user.
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(userID, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_name || !*found->pw_name) return std::nullopt;
    return User{found->pw_name, userID, static_cast<std::uint32_t>(found->pw_gid)};
  }
}

std::optional<User> User::fromArgument(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return withUserID(value);
}

}  // namespace quarn::daemon
