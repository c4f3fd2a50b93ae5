#pragma once
// The objects behind the C interface's opaque handles: a reference count and
// a kind (channel or message) in front of the object. A message handle
// carries its iovec array in the same allocation, filled once when it is
// made, so the array the caller reads lives exactly as long as the handle.

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "mount/channel.h"
#include "mount/message.h"

namespace quarn::mount {

class Handle {
public:
  enum class Kind : std::uint32_t { channel = 0x514e4348, message = 0x514e4d53 };

  Kind kind() const { return kind_; }
  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const;

protected:
  explicit Handle(Kind kind) : kind_(kind) {}
  virtual ~Handle() = default;
  virtual void destroy() const = 0;

private:
  mutable std::atomic<long> refs_{1};
  const Kind kind_;
};

class ChannelHandle final : public Handle {
public:
  static ChannelHandle* make(std::shared_ptr<Channel> channel) { return new ChannelHandle(std::move(channel)); }
  const std::shared_ptr<Channel>& channel() const { return channel_; }

private:
  explicit ChannelHandle(std::shared_ptr<Channel> channel) : Handle(Kind::channel), channel_(std::move(channel)) {}
  void destroy() const override { delete this; }
  std::shared_ptr<Channel> channel_;
};

class MessageHandle final : public Handle {
public:
  static MessageHandle* make(std::shared_ptr<Message> message);
  const Message& message() const { return *message_; }
  std::size_t bufferCount() const { return count_; }
  const iovec* buffers() const { return reinterpret_cast<const iovec*>(this + 1); }

private:
  MessageHandle(std::shared_ptr<Message> message, std::size_t count)
      : Handle(Kind::message), message_(std::move(message)), count_(count) {}
  void destroy() const override;
  std::shared_ptr<Message> message_;
  std::size_t count_;
};
static_assert(sizeof(MessageHandle) % alignof(iovec) == 0);

// The handle behind `pointer` if it is one of `kind`, else nullptr. A pointer
// that is no handle of this library at all is the caller's error.
const Handle* handleOfKind(const void* pointer, Handle::Kind kind);

// Holds one reference for the duration of a call.
class HandleReference {
public:
  explicit HandleReference(const Handle* handle) : handle_(handle) { handle_->retain(); }
  ~HandleReference() { handle_->release(); }
  HandleReference(const HandleReference&) = delete;
  HandleReference& operator=(const HandleReference&) = delete;

private:
  const Handle* handle_;
};

}  // namespace quarn::mount
