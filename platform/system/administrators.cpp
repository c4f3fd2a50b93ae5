#include "platform/system/administrators.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace quarn::system {
namespace {

constexpr std::size_t largestEntryBuffer = 1u << 20;

}  // namespace

std::optional<gid_t> administratorGroup() {
  std::vector<char> buffer(16384);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(administratorGroupName, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < largestEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
}

bool isAdministrator(uid_t uid) {
  if (uid == 0) return true;
  const auto admin = administratorGroup();
  if (!admin) return false;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < largestEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_name) return false;
    break;
  }
  if (found->pw_gid == *admin) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::find(groups.begin(), groups.end(), *admin) != groups.end();
    }
    if (static_cast<std::size_t>(count) <= groups.size() || groups.size() >= 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
}

}  // namespace quarn::system
