/*
 * Reads requests from and writes replies to one device descriptor while other threads may wake or
 * shut it. Calls that touch the descriptor hold a Use, which counts them in users_ under mutex_;
 * deactivate() sets closed_, and whichever side then finds the count at zero closes the number, so
 * it is closed once. A blocked wait registers its own eventfd in waiters_, through which
 * deactivate() and interrupt() reach it. A request's path is waitForNextMessage(), nextMessage(),
 * then send() for the reply, with failed system calls thrown as system::Errno.
 */
#include "mount/device_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "mount/mount_log.h"
#include "platform/system/errno.h"

namespace quarn::mount {
namespace {

std::size_t messageBufferAlignment() {
  static const std::size_t alignment = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return alignment;
}

// Owns a buffer from posix_memalign, hence std::free; it cannot be copied, as two owners would
// free it twice.
class DeviceMessage final : public Message {
public:
  DeviceMessage(void* buffer, std::size_t length) : buffer_{buffer, length} {}
  ~DeviceMessage() override { std::free(buffer_.start); }
  DeviceMessage(const DeviceMessage&) = delete;
  DeviceMessage& operator=(const DeviceMessage&) = delete;

  ssize_t bodyByteCount() const override { return static_cast<ssize_t>(buffer_.length); }
  std::span<const MutableBuffer> bodyBuffers() const override { return {&buffer_, 1}; }
  std::optional<MutableBuffer> replyBuffer() const override { return std::nullopt; }

private:
  MutableBuffer buffer_;
};

[[noreturn]] void failWithErrno() { throw system::Errno(errno); }

}  // namespace

DeviceTransport::Use::Use(const DeviceTransport& transport) : transport_(transport) {
  std::lock_guard lock(transport_.mutex_);
  // Throwing here leaves users_ untouched, and the destructor of an unfinished Use does not run,
  // so the count stays balanced.
  if (transport_.closed_) throw system::Errno(EBADF);
  ++transport_.users_;
}

DeviceTransport::Use::~Use() {
  {
    std::lock_guard lock(transport_.mutex_);
    if (--transport_.users_ != 0 || !transport_.closed_) return;
  }
  // Deactivated while this call ran: the close falls to the last call.
  if (!transport_.closeDescriptor()) {
    mountLogger().error("Failed to close device file descriptor: %@", system::Errno(errno).description());
  }
}

bool DeviceTransport::closeDescriptor() const { return ::close(fileDescriptor_) == 0; }

void DeviceTransport::deactivate() {
  bool alreadyClosed;
  bool closeNow = false;
  {
    std::lock_guard lock(mutex_);
    // closed_ and users_ are handled under one lock: with no call under way this thread closes,
    // otherwise the last Use does and a failure of its close is only logged.
    alreadyClosed = std::exchange(closed_, true);
    if (!alreadyClosed) {
      for (int waiter : waiters_) ::eventfd_write(waiter, 1);
      closeNow = users_ == 0;
    }
  }
  if (!alreadyClosed && !closeNow) return;
  // The number may belong to another file after the first close.
  if (alreadyClosed || !closeDescriptor()) {
    const int error = alreadyClosed ? EBADF : errno;
    mountLogger().error("Failed to close device file descriptor: %@", system::Errno(error).description());
    throw system::Errno(EBADF);
  }
}

int DeviceTransport::fileDescriptor() const {
  Use use(*this);
  return use.fd();
}

std::int32_t DeviceTransport::getFlags() {
  Use use(*this);
  const int flags = ::fcntl(use.fd(), F_GETFL);
  if (flags < 0) failWithErrno();
  return (flags & O_NONBLOCK) ? kChannelFlagNonBlocking : 0;
}

void DeviceTransport::setFlags(std::int32_t flags) {
  Use use(*this);
  // Starts from the present status flags so that others, such as O_APPEND, survive the change.
  int status = ::fcntl(use.fd(), F_GETFL);
  if (status < 0) failWithErrno();
  status &= ~O_NONBLOCK;
  if (flags & kChannelFlagNonBlocking) status |= O_NONBLOCK;
  if (::fcntl(use.fd(), F_SETFL, status) != 0) failWithErrno();
}

void DeviceTransport::interrupt() {
  Use use(*this);
  int firstError = 0;
  {
    std::lock_guard lock(mutex_);
    for (int waiter : waiters_) {
      if (::eventfd_write(waiter, 1) != 0 && firstError == 0) firstError = errno;
    }
  }
  const int control = ::ioctl(use.fd(), kInterruptRequest);
  // Saved at once. The control request is sent even when a waiter could not be signalled, and the
  // waiter's error is reported first.
  const int controlError = control != 0 ? errno : 0;
  if (firstError != 0) throw system::Errno(firstError);
  if (controlError != 0) throw system::Errno(controlError);
}

bool DeviceTransport::waitForNextMessage(const Deadline& deadline) {
  Use use(*this);
  if (deadline.kind == Deadline::Kind::immediate) {
    pollfd one{use.fd(), POLLIN, 0};
    const int ready = ::poll(&one, 1, 0);
    if (ready < 0) failWithErrno();
    return ready == 1;
  }
  const int waiter = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (waiter < 0) failWithErrno();
  {
    std::lock_guard lock(mutex_);
    waiters_.insert(waiter);
  }
  struct Cleanup {
    DeviceTransport& transport;
    int waiter;
    ~Cleanup() {
      {
        // The eventfd leaves waiters_ under the lock before it is closed, so no other thread can
        // signal a number that has since been reused.
        std::lock_guard lock(transport.mutex_);
        transport.waiters_.erase(waiter);
      }
      ::close(waiter);
    }
  } cleanup{*this, waiter};

  for (;;) {
    int timeout = -1;
    if (deadline.kind == Deadline::Kind::at) {
      // Rounds up: with 0.4 ms left, poll gets 1, not 0, and does not spin. A deadline already
      // past clamps to 0, because a negative timeout would mean no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.when - Deadline::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{waiter, POLLIN, 0}, {use.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) failWithErrno();
    // Checked before the device, so a wake-up wins over a request that is ready at the same time.
    if (fds[0].revents & POLLIN) {
      std::lock_guard lock(mutex_);
      throw system::Errno(closed_ ? EBADF : EINTR);  // woken by deactivate() or interrupt()
    }
    if (fds[1].revents & POLLNVAL) throw system::Errno(EBADF);
    // POLLHUP and POLLERR count as ready too, which leaves it to the following read to report
    // them.
    if (fds[1].revents != 0) return true;
    // A wait longer than INT_MAX milliseconds, nearly 25 days, runs out in poll first, so the
    // clock decides whether to go round again.
    if (ready == 0 && deadline.kind == Deadline::Kind::at && Deadline::Clock::now() >= deadline.when) return false;
  }
}

std::shared_ptr<Message> DeviceTransport::nextMessage() {
  Use use(*this);
  void* buffer = nullptr;
  if (const int error = ::posix_memalign(&buffer, messageBufferAlignment(), kReadBufferSize); error != 0) {
    throw system::Errno(error);
  }
  const ssize_t got = ::read(use.fd(), buffer, kReadBufferSize);
  if (got <= 0) {
    // End of file counts as a vanished device; errno is saved before anything else can change it.
    const int error = got == 0 ? ENODEV : errno;
    std::free(buffer);
    throw system::Errno(error);
  }
  try {
    return std::make_shared<DeviceMessage>(buffer, static_cast<std::size_t>(got));
  } catch (...) {
    std::free(buffer);
    throw;
  }
}

ssize_t DeviceTransport::send(std::span<const ConstBuffer> message) {
  std::vector<iovec> iov(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    iov[i].iov_base = message[i].length ? const_cast<void*>(message[i].start) : nullptr;
    iov[i].iov_len = message[i].length;
  }
  if (iov.size() > static_cast<std::size_t>(IOV_MAX)) throw system::Errno(EINVAL);
  Use use(*this);
  const ssize_t written = ::writev(use.fd(), iov.data(), static_cast<int>(iov.size()));
  if (written < 0) failWithErrno();
  return written;
}

}  // namespace quarn::mount
