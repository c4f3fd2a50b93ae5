// launchctl: the stand-in of the one subcommand the system's programs run.
//
//   launchctl asuser UID COMMAND [ARGUMENT...]
//
// Runs COMMAND (an absolute path; no search, no shell: the arguments are
// handed on as they are) in the context of the user UID, by executing it in
// place: its exit status is launchctl's. Like the platform's, it keeps the
// caller's credentials: the user's context is not the user's rights. The
// commands it runs give up root themselves (sudo -u #UID, or a program that
// drops its privileges), which they could not do after a drop here: a user
// may not use sudo even to become itself unless sudoers lets it. Only root
// may act for another user; anybody may act for itself.
//
// Exit status: 64 for a usage error, 67 when UID is no user, 77 when the
// caller may not act for UID, 126 when COMMAND cannot be executed, 127 when
// it does not exist; otherwise COMMAND's own.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "platform/system/user_database.h"

namespace {

constexpr int usageStatus = 64;
constexpr int noUserStatus = 67;
constexpr int notPermittedStatus = 77;

int usage() {
  std::fputs("usage: launchctl asuser UID COMMAND [ARGUMENT...]\n", stderr);
  return usageStatus;
}

// A decimal user ID; a leading '+' as the daemon's own parser allows.
bool parseUserID(std::string_view text, uid_t& uid) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value >= 0xffffffffULL) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "asuser") return usage();
  uid_t uid = 0;
  if (!parseUserID(argv[2], uid)) {
    std::fprintf(stderr, "launchctl: \"%s\" is not a user ID\n", argv[2]);
    return usageStatus;
  }
  if (!quarn::system::userWithID(uid)) {
    std::fprintf(stderr, "launchctl: no user has the ID %u\n", static_cast<unsigned>(uid));
    return noUserStatus;
  }
  if (::geteuid() != 0 && ::geteuid() != uid) {
    std::fprintf(stderr, "launchctl: only root may act for user %u\n", static_cast<unsigned>(uid));
    return notPermittedStatus;
  }
  const char* command = argv[3];
  if (command[0] != '/') {
    std::fprintf(stderr, "launchctl: \"%s\" is not an absolute path\n", command);
    return usageStatus;
  }
  ::execv(command, argv + 3);
  int error = errno;
  std::fprintf(stderr, "launchctl: %s: %s\n", command, std::strerror(error));
  return error == ENOENT || error == ENOTDIR ? 127 : 126;
}
