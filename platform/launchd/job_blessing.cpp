/*
 * Sends one blessing request to the root side over a Unix socket and turns the one-line answer
 * into a result. blessJob connects, writes the request and waits in readReply; the helpers report
 * failures by throwing JobBlessingError, which blessJob catches and hands to its caller through
 * the error argument.
 */
#include "platform/launchd/job_blessing.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/system/fd_io.h"
#include "platform/system/unique_fd.h"
#include "platform/system/unix_socket.h"
#include "platform/xpc/service_launcher.h"

namespace quarn::launchd {
namespace {

// A blessing copies and hashes one executable; far less than this.
constexpr int replyTimeoutSeconds = 120;

std::string errnoText(std::string_view call) { return fmt::format("{} failed: {}", call, std::strerror(errno)); }

system::UniqueFd connectToRootSide() {
  const auto path = xpc::machServiceSocketPath(std::string(jobBlessingService));
  auto socket = system::connectUnixSocket(path);
  if (!socket) {
    throw JobBlessingError(fmt::format("launchd's job blessing at {} is unreachable: {}", path.string(),
                                       std::strerror(errno)));
  }
  // The limit applies to each read, not to the whole answer. When it expires, read fails and
  // readReply throws.
  timeval timeout{replyTimeoutSeconds, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return socket;
}

// Collects pieces until a newline arrives, since a stream socket may split the line anywhere. A
// connection closed before the newline is an error even if some text came, and whatever follows
// the newline is dropped.
std::string readReply(int socket) {
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    auto n = ::read(socket, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw JobBlessingError(errnoText("reading launchd's answer"));
    if (n == 0) throw JobBlessingError("launchd closed the job blessing connection without an answer");
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > 4096) throw JobBlessingError("launchd's answer is too long");
  }
  reply.resize(reply.find('\n'));
  return reply;
}

}  // namespace

int createAuthorization(std::optional<Authorization>& authorization) {
  authorization = Authorization{};
  return 0;
}

bool blessJob(std::string_view domain, std::string_view label, const Authorization*,
              std::optional<JobBlessingError>& error) {
  try {
    // The request is one line split by spaces, so a space or newline inside a field would change
    // its meaning.
    if (domain.find_first_of(" \n") != std::string_view::npos || label.find_first_of(" \n") != std::string_view::npos) {
      throw JobBlessingError(fmt::format("not a job domain and label: {} {}", domain, label));
    }
    auto socket = connectToRootSide();
    if (!system::writeAll(socket.get(), fmt::format("bless {} {}\n", domain, label))) {
      throw JobBlessingError(errnoText("sending the blessing request"));
    }
    auto reply = readReply(socket.get());
    if (reply == "ok") return true;
    // Six is the length of "error ", so "error not allowed" becomes the message "not allowed".
    if (reply.starts_with("error ")) throw JobBlessingError(reply.substr(6));
    throw JobBlessingError(fmt::format("launchd answered the job blessing with \"{}\"", reply));
  } catch (const JobBlessingError& failure) {
    error = failure;
    return false;
  }
}

}  // namespace quarn::launchd
