#pragma once
// Unix-domain stream sockets at a path: the address, a connection, and a
// listener at a path where an earlier run may have left its socket behind.
// Failures come back as an invalid descriptor with errno set, so each caller
// names them in its own error type.

#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>

#include "platform/system/unique_fd.h"

namespace quarn::system {

// The address of the socket at `path`; nothing, with errno ENAMETOOLONG,
// when the path does not fit.
std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path);

// A close-on-exec stream socket connected to `path`.
UniqueFd connectUnixSocket(const std::filesystem::path& path);

// A close-on-exec stream socket listening at `path` with the permissions
// `mode`. A socket that still answers at `path` belongs to whoever serves it:
// then nothing, with errno EADDRINUSE. A stale one is replaced.
UniqueFd listenAtUnixSocket(const std::filesystem::path& path, mode_t mode, int backlog);

}  // namespace quarn::system
