#pragma once
// The sending half of a connection's socket. Frames queue in order and are
// written without blocking: by the sender while the socket takes them, then
// by the reactor once the socket is writable again. No thread ever waits for
// a slow peer. Each frame must leave within the send stall limit, counted
// from the moment it reached the head of the queue; a peer that stops
// reading for longer is cut off (the socket is shut down, which the reading
// side reports as the peer going away).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/timer.h"
#include "platform/time/clock.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/wire_format.h"

namespace quarn::xpc::detail {

// How long one frame may wait for a peer that does not read (60 s unless a
// test shortened it).
std::chrono::milliseconds sendStallLimit();
void setSendStallLimit(std::chrono::milliseconds limit);

class SocketWriter {
public:
  // `fd` stays owned by the caller and open for as long as this object lives.
  SocketWriter(int fd, std::string name);
  ~SocketWriter();
  SocketWriter(const SocketWriter&) = delete;
  SocketWriter& operator=(const SocketWriter&) = delete;

  // The owner's handle on this object, which the reactor's callbacks keep
  // while they run. Set once, before the first send.
  void bind(std::weak_ptr<SocketWriter> self) { self_ = std::move(self); }

  // Frames queue but do not leave until release() (a client's, until the
  // server's greeting and the check of the server it allows).
  void hold();
  void release();

  void send(wire::EncodedFrame frame);
  // The same, taking over `frame`'s contents only when they must wait: a
  // frame that left at once stays with the caller, whose buffers then serve
  // the next one.
  void sendFrom(wire::EncodedFrame& frame);
  // Runs `then` (without locks held, on the sending or the reactor thread)
  // once every frame queued before it has left or the socket was closed.
  void afterQueued(std::function<void()> then);
  // Called, without locks held, when the queue empties after it had to wait
  // for the peer (or is dropped).
  void setDrainedHandler(std::function<void()> handler);
  // Bytes accepted by send() that have not left yet.
  std::size_t queuedBytes() const;
  // Drops what is queued (the peer is gone) and shuts the socket down.
  void close();

private:
  struct Entry {
    std::optional<io::FrameWrite> write;  // empty: a marker for afterQueued
    std::function<void()> then;
    std::size_t bytes = 0;
    std::optional<time::Instant> deadline;  // set once it heads the queue and the socket is full
  };
  // Writes what the socket takes; collects the hooks to run once unlocked.
  void flushLocked(std::vector<std::function<void()>>& run);
  void closeLocked(std::vector<std::function<void()>>& run);
  // False when the socket cannot be watched (no descriptors left).
  bool waitForWritableLocked();
  void scheduleDeadlineLocked(time::Instant deadline);
  void onWritable();
  void onDeadline();

  const int fd_;
  const std::string name_;
  std::weak_ptr<SocketWriter> self_;
  mutable std::mutex mutex_;
  std::deque<Entry> queue_;
  // Written under the mutex; read without it, so that the reading side's
  // flow control never waits for a send in progress.
  std::atomic<std::size_t> queuedBytes_{0};
  bool closed_ = false;
  bool held_ = false;
  bool waited_ = false;
  std::uint64_t writeWatch_ = 0;
  bool watchArmed_ = false;
  bool timerPending_ = false;
  std::function<void()> drained_;
};

}  // namespace quarn::xpc::detail
