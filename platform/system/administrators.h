#pragma once
// Who administers this machine: root, and the users of the group "admin"
// (by the user database: the group is a user's primary group or lists the
// user). What only an administrator may do checks a uid the kernel vouches
// for (a socket peer's credentials), never a name a peer gives.

#include <sys/types.h>

#include <optional>

namespace quarn::system {

inline constexpr const char* administratorGroupName = "admin";

// The group ID of "admin"; nothing when the machine has no such group.
std::optional<gid_t> administratorGroup();

// Whether `uid` is 0 or a member of "admin". A uid the user database does
// not know is no administrator (unless it is 0).
bool isAdministrator(uid_t uid);

// What to tell a user who needs to be an administrator.
inline constexpr const char* becomeAdministratorHint =
    "run it as root, or ask an administrator to add you to the group \"admin\" (usermod -aG admin <user>)";

}  // namespace quarn::system
