/*
 * Decides whether a uid administers the machine, cheapest check first: uid 0, then the user's
 * primary group, then the full group list. A missing group or an unknown user yields false.
 */
#include "platform/system/administrators.h"

#include <grp.h>

#include <algorithm>
#include <vector>

#include "platform/system/user_database.h"

namespace quarn::system {

std::optional<gid_t> administratorGroup() { return groupNamed(administratorGroupName); }

bool isAdministrator(uid_t uid) {
  if (uid == 0) return true;
  const auto admin = administratorGroup();
  if (!admin) return false;
  const auto user = userWithID(uid);
  if (!user || user->name.empty()) return false;
  if (user->groupID == *admin) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user->name.c_str(), user->groupID, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::find(groups.begin(), groups.end(), *admin) != groups.end();
    }
    // On failure getgrouplist stores the size it needs: 100 groups fail with 64 slots, then fit
    // after the resize. A count that did not grow would loop forever.
    if (static_cast<std::size_t>(count) <= groups.size() || groups.size() >= 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
}

}  // namespace quarn::system
