#pragma once
// Entries of the user database (users and groups), read with the reentrant
// calls into a buffer that grows while an entry does not fit (up to 1 MiB):
// a large entry is never taken for a missing one, and no lookup shares the
// C library's static entry with another thread. Nothing when there is no
// such entry or the database cannot be read.

#include <sys/types.h>

#include <optional>
#include <string>

namespace quarn::system {

struct UserEntry {
  std::string name;      // may be empty in a malformed database
  uid_t userID = 0;
  gid_t groupID = 0;     // the primary group
  std::string fullName;  // the comment field up to its first comma
};

std::optional<UserEntry> userWithID(uid_t userID);

std::optional<gid_t> groupNamed(const std::string& name);

}  // namespace quarn::system
