/*
 * Collects everything a descriptor delivers into one string and resumes the waiting task at end of
 * file or on an error. Each readiness event drains the descriptor on the global queue, and the
 * buffer carries over between events.
 */
#include "platform/dispatch/read_to_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/dispatch/fd_source.h"
#include "platform/runtime/continuation.h"

namespace quarn::dispatch {

runtime::Async<std::string> readToEnd(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "reading descriptor " + std::to_string(fd));
  }
  co_return co_await runtime::withThrowingContinuation<std::string>([fd](runtime::Continuation<std::string> reader) {
    auto source = FdSource::make(fd, FdSource::Kind::read, Queue::global());
    auto buffer = std::make_shared<std::string>();
    // The handler holds the source that stores it, and this cycle keeps the source alive while the
    // task waits. After cancel(), the source drops its handler and the cycle ends.
    source->setEventHandler([fd, source, buffer, reader] {
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
          buffer->append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // errno is copied first because cancel() makes calls that may overwrite it.
        const int error = n < 0 ? errno : 0;
        source->cancel();
        if (n == 0) {
          reader.resume(std::move(*buffer));
        } else {
          reader.resumeThrowing(std::system_error(error, std::generic_category(),
                                                  "reading descriptor " + std::to_string(fd)));
        }
        return;
      }
    });
    source->activate();
  });
}

}  // namespace quarn::dispatch
