#pragma once
// The transport of the older path: a kernel-extension device descriptor that
// the caller opened and hands over. One read returns exactly one request (into
// a fresh page-aligned buffer of 32 MiB + 4 KiB, handed out in place); one
// gathered write sends one reply. Each waiter in waitForNextMessage polls the
// descriptor together with an eventfd of its own, which interrupt() signals;
// interrupt() also issues the device's control request _IO('F', 6) for
// threads blocked in a read. On a descriptor that is no such device (a
// socket standing in for it) that request fails with the descriptor's ENOTTY,
// which interrupt() reports after waking the waiters.
//
// After deactivate() every call fails with EBADF before it touches the
// descriptor: its number may belong to another file by then. A call still
// under way keeps the descriptor open until it returns (the last one closes
// it), so no call ever reads or writes a number that was closed; deactivate()
// wakes the waiters.

#include <mutex>
#include <unordered_set>

#include "mount/transport.h"

namespace quarn::mount {

class DeviceTransport final : public Transport {
public:
  static constexpr std::size_t kReadBufferSize = 0x2001000;
  static constexpr unsigned long kInterruptRequest = (0u << 30) | ('F' << 8) | 6;  // _IO('F', 6)

  explicit DeviceTransport(int fileDescriptor) : fileDescriptor_(fileDescriptor) {}
  ~DeviceTransport() override = default;

  void activate() override {}
  void deactivate() override;
  std::int32_t getFlags() override;
  void setFlags(std::int32_t flags) override;
  void interrupt() override;
  bool waitForNextMessage(const Deadline& deadline) override;
  std::shared_ptr<Message> nextMessage() override;
  ssize_t send(std::span<const ConstBuffer> message) override;
  int fileDescriptor() const override;

private:
  // The descriptor, held for one call; EBADF once deactivated.
  class Use {
  public:
    explicit Use(const DeviceTransport& transport);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return transport_.fileDescriptor_; }

  private:
    const DeviceTransport& transport_;
  };

  // Closes the descriptor; false (errno set) when that failed.
  bool closeDescriptor() const;

  mutable std::mutex mutex_;
  std::unordered_set<int> waiters_;
  bool closed_ = false;
  // Calls using the descriptor; the last one closes it after deactivate().
  mutable int users_ = 0;
  const int fileDescriptor_;
};

}  // namespace quarn::mount
