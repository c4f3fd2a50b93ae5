#pragma once
// The module's end of the FUSE conversation with one FUSE file system. It
// writes requests through a transport, keeps one pending entry per request
// that expects a reply, matches incoming replies by their unique identifier
// and passes unsolicited messages (unique 0) on as notifications. It owns no
// thread: callers run its operations and the transport's delivery thread
// runs its read handler.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "fsmodule/channel/message.h"
#include "fsmodule/channel/discontiguous_data.h"
#include "fsmodule/channel/request.h"
#include "foundation/async_future.h"
#include "platform/memory/shared_memory.h"
#include "platform/runtime/async.h"
#include "platform/runtime/async_stream.h"
#include "platform/time/clock.h"

namespace quarn::channel {

class ChannelError : public std::exception {
public:
  enum class Kind { fuse, closed, notConnected, unexpectedState };
  explicit ChannelError(Kind kind, std::int32_t fuseError = 0) : kind_(kind), fuseError_(fuseError) {}
  Kind kind() const { return kind_; }
  std::int32_t fuseError() const { return fuseError_; }
  const char* what() const noexcept override;

private:
  Kind kind_;
  std::int32_t fuseError_;
};

// Requests fail with system::Errno for an error reply or a transport failure,
// and with ChannelError otherwise.

// Carries messages to and from the FUSE file system.
class Transport {
public:
  // One complete received message (header included), or an errno value.
  using ReadResult = tl::expected<DiscontiguousData, int>;
  using ReadHandler = std::function<void(ReadResult)>;

  virtual ~Transport() = default;
  // Starts delivery; the handler may be called on any thread, one message
  // at a time.
  virtual void activate(ReadHandler readHandler) = 0;
  // Stops delivery and releases the connection.
  virtual runtime::Async<void> deactivate() = 0;
  // Sends one message; for a Request also its reply region.
  virtual void write(const Message& message) = 0;
  // Where shareable memory for this transport's peer comes from: memory
  // lent to a peer is reused only for that peer, so requests built from
  // this pool reuse regions instead of making new ones.
  virtual memory::SharedMemoryPool& sharedMemoryPool() { return memory::SharedMemoryPool::shared(); }
};

// Received notifications in arrival order; ends when the channel closes.
// Fed from the delivery thread and finished by close(), possibly at once.
// Nothing in the module reads them, so the buffer is bounded: a notification
// that would take it beyond kMaximumCount notifications or kMaximumBytes
// bytes of bodies is dropped, and the first drop is logged.
class NotificationStream {
public:
  static constexpr std::size_t kMaximumCount = 256;
  static constexpr std::int64_t kMaximumBytes = 1 << 20;

  NotificationStream() : NotificationStream(Stream::make()) {}

  // The next notification, waiting for one; nothing once the stream ended
  // and is drained.
  runtime::Async<std::optional<Notification>> next() const;
  std::optional<Notification> tryNext() const;
  bool isFinished() const { return producer_.isFinished(); }

  // Dropped after finish(), and when the buffer is full.
  void yield(Notification notification) const;
  void finish() const { producer_.finish(); }

private:
  using Stream = runtime::AsyncStream<Notification>;
  // What the buffer holds: counted when a notification is buffered, given
  // back when it is taken.
  struct Budget {
    std::mutex mutex;
    std::size_t count = 0;
    std::int64_t bytes = 0;
    bool dropLogged = false;
    void giveBack(std::int64_t size);
  };
  explicit NotificationStream(std::pair<Stream, Stream::Producer> ends)
      : stream_(std::move(ends.first)), producer_(std::move(ends.second)) {}
  static runtime::Async<std::optional<Notification>> taken(Stream stream, std::shared_ptr<Budget> budget);

  Stream stream_;
  Stream::Producer producer_;
  std::shared_ptr<Budget> budget_ = std::make_shared<Budget>();
};

// A request on its way: the reply, once it has come. One wait per pending
// reply (reply() or get()).
class PendingReply {
public:
  using Future = foundation::AsyncFuture<DiscontiguousData, std::exception_ptr>;

  PendingReply(Request request, std::shared_ptr<Future> future)
      : request_(std::move(request)), future_(std::move(future)) {}

  // Waits for the reply (no time limit; cancellation does not end the wait).
  // Throws the failure: an Errno for an error reply or a transport failure,
  // ChannelError closed.
  runtime::Async<Reply> reply() const;
  // The same, until `deadline` of `clock` at most (the clock must outlive
  // the wait); then the runtime's cancellation error, and the request stays
  // registered until its answer comes or the channel closes.
  runtime::Async<Reply> reply(time::Instant deadline, const time::Clock& clock) const;
  // The same, blocking the calling thread (tests and tools; never on a
  // runtime thread).
  Reply get() const;
  std::uint64_t unique() const { return request_.unique(); }

private:
  Request request_;  // keeps the shared regions and the reply region valid
  std::shared_ptr<Future> future_;
};

// Operations run on a concurrent work queue: open() and close() are barriers
// (each waits for everything queued before it and runs alone), the others run
// concurrently, so the state changes only while nothing else runs. An
// ordinary operation with nothing ahead of it runs in the calling task.
class Channel {
public:
  explicit Channel(std::unique_ptr<Transport> transport);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // initialized -> open, then activates the transport.
  runtime::Async<void> open();
  // open -> closing, deactivates the transport, fails pending requests with
  // ChannelError closed, ends the notifications, -> closed. A failed
  // deactivation leaves the channel closing.
  runtime::Async<void> close();

  // Writes a message that gets no reply (FORGET, BATCH_FORGET).
  runtime::Async<void> send(const Message& message);

  // Registers the request under its unique identifier, then writes it; ends
  // once written.
  runtime::Async<PendingReply> start(Request request);
  // start(), then waits for the reply or the failure, without a time limit.
  // The timeout is accepted and not applied. A cancelled task sends nothing
  // and fails with Errno EINTR; cancelled while it waits, it stops waiting,
  // sends the server an INTERRUPT for the request (no answer expected),
  // drops the request's late answer and fails with Errno EINTR.
  runtime::Async<Reply> process(Request request, std::chrono::nanoseconds timeout = {});
  // process(), blocking the calling thread (tests and tools; never on a
  // runtime thread).
  Reply processAndWait(const Request& request);

  // Checks the state only; nothing is sent.
  runtime::Async<void> interrupt(const Request& request);

  NotificationStream& notifications();

  // The pool to build this channel's requests from (Request's `pool`).
  memory::SharedMemoryPool& sharedMemoryPool();

  // Number of requests waiting for a reply (tests).
  std::size_t pendingCount() const;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quarn::channel
