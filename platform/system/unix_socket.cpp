/*
 * Builds socket addresses and opens connected or listening stream sockets from them. The listener
 * first tries to connect to its own path, and only when that fails does it unlink the path and
 * bind there. Early returns let UniqueFd close the socket while keeping errno for the caller.
 */
#include "platform/system/unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::system {

std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path exactly as long as sun_path is refused.
  if (path.native().size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

UniqueFd connectUnixSocket(const std::filesystem::path& path) {
  auto address = unixSocketAddress(path);
  if (!address) return {};
  auto socket = UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINTR) return {};
  }
  return socket;
}

UniqueFd listenAtUnixSocket(const std::filesystem::path& path, mode_t mode, int backlog) {
  auto address = unixSocketAddress(path);
  if (!address) return {};
  // This has to come before the unlink, which would otherwise take the path away from a running
  // server.
  if (connectUnixSocket(path)) {
    errno = EADDRINUSE;
    return {};
  }
  auto socket = UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  ::unlink(path.c_str());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path.c_str(), mode) != 0 || ::listen(socket.get(), backlog) != 0) {
    return {};
  }
  return socket;
}

}  // namespace quarn::system
