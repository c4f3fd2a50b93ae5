/*
 * Looks up users and groups through one shared retry loop that enlarges the buffer whenever the C
 * library reports ERANGE. Each lookup passes its own call as a lambda and copies what it needs out
 * of the entry before the buffer goes away.
 */
#include "platform/system/user_database.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace quarn::system {
namespace {

constexpr std::size_t firstEntryBuffer = 16384;
constexpr std::size_t largestEntryBuffer = 1u << 20;

// Calls `lookUp(entry, buffer, size, &found)` (getpwuid_r's shape) with more
// room while the entry does not fit; the entry found, or null.
template <class Entry, class LookUp>
const Entry* readEntry(Entry& entry, std::vector<char>& buffer, LookUp&& lookUp) {
  buffer.resize(firstEntryBuffer);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookUp(&entry, buffer.data(), buffer.size(), &found);
    // Doubling from 16384 bytes reaches 1 MiB after six rounds; ERANGE at that size ends the loop
    // with null.
    if (error == ERANGE && buffer.size() < largestEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry is reported as error 0 with `found` still null, so callers get null for that
    // as well as for a failure.
    return error == 0 ? found : nullptr;
  }
}

}  // namespace

std::optional<UserEntry> userWithID(uid_t userID) {
  passwd entry{};
  // The entry's strings point into this buffer, so it must live until they have been copied.
  std::vector<char> buffer;
  const passwd* found = readEntry(entry, buffer, [userID](passwd* into, char* room, std::size_t size, passwd** result) {
    return ::getpwuid_r(userID, into, room, size, result);
  });
  if (!found) return std::nullopt;
  std::string fullName = found->pw_gecos ? found->pw_gecos : "";
  // "Operator,Room 5" becomes "Operator"; without a comma the whole field stays.
  fullName.resize(fullName.find(',') == std::string::npos ? fullName.size() : fullName.find(','));
  return UserEntry{found->pw_name ? found->pw_name : "", found->pw_uid, found->pw_gid, std::move(fullName)};
}

std::optional<gid_t> groupNamed(const std::string& name) {
  group entry{};
  std::vector<char> buffer;
  const group* found = readEntry(entry, buffer, [&name](group* into, char* room, std::size_t size, group** result) {
    return ::getgrnam_r(name.c_str(), into, room, size, result);
  });
  if (!found) return std::nullopt;
  return found->gr_gid;
}

}  // namespace quarn::system
