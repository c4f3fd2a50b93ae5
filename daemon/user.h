#pragma once
// User: the requesting user as the user database knows it. A User exists only
// for a user ID with an entry; its command-line form is the decimal user ID.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::daemon {

struct User {
  std::string name;
  std::uint32_t userID = 0;
  std::uint32_t primaryGroupID = 0;

  // Nothing when the database has no entry (or no name) for the ID.
  static std::optional<User> withUserID(std::uint32_t userID);
  // The command-line form: an unsigned 32-bit decimal number, an optional
  // leading "+", nothing else; then looked up as above.
  static std::optional<User> fromArgument(std::string_view text);

  std::string argument() const { return std::to_string(userID); }
};

}  // namespace quarn::daemon
