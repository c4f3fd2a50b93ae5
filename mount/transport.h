#pragma once
// What a channel needs of the transport bound to it: the XPC transport
// towards the file-system module or the kernel-extension device transport.
// Every failure is a system::Errno.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "mount/deadline.h"
#include "mount/message.h"

namespace quarn::mount {

struct ConstBuffer {
  const void* start = nullptr;
  std::size_t length = 0;
};

// Bit 0: a receive that finds no request fails with EAGAIN instead of waiting.
inline constexpr std::int32_t kChannelFlagNonBlocking = 1;

class Transport {
public:
  virtual ~Transport() = default;
  // Starts receiving; called by the binder, never by the channel.
  virtual void activate() = 0;
  virtual void deactivate() = 0;
  virtual std::int32_t getFlags() = 0;
  virtual void setFlags(std::int32_t flags) = 0;
  // Wakes every caller blocked in waitForNextMessage or nextMessage now with
  // EINTR; later waits are not affected.
  virtual void interrupt() = 0;
  // True when a request can be received without waiting, false once the
  // deadline passed.
  virtual bool waitForNextMessage(const Deadline& deadline) = 0;
  virtual std::shared_ptr<Message> nextMessage() = 0;
  // Sends the buffers as one reply; returns the bytes sent.
  virtual ssize_t send(std::span<const ConstBuffer> message) = 0;
  // The device descriptor, or -1 for transports without one.
  virtual int fileDescriptor() const { return -1; }
};

}  // namespace quarn::mount
