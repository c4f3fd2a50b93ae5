#pragma once
// The transport of the FSKit path. The FUSE file system's process is the
// server: an anonymous listener whose endpoint QNMount hands to the daemon,
// which passes it on to the file-system module. The module's one connection
// sends each FUSE request as one dictionary:
//   "body":  array of data objects or [shared memory, int64 n] pairs (the
//            first n bytes of the mapped region), concatenated in order;
//   "reply": optional [shared memory, int64 n], where the reply's payload
//            may be written.
// Each reply goes back as {"body": [one data object per buffer]}.
//
// Requests are parsed in place (buffers point into the received data and the
// mapped regions) and queued. A file-system thread that waits for a request
// while the queue is empty reads the module's connection itself, while no
// other thread does (the others sleep until a request is queued for them),
// so a request reaches its thread without a hand-off; the reactor reads the
// connection while no file-system thread waits, and hands what it reads to
// the sleepers. A request that cannot be parsed, or the end of
// the module's connection, turns the transport invalid for good: queued
// requests are still handed out, then receives fail with ENODEV. Only the
// first peer connection is served; any later one is cancelled, since its
// replies would complete the first peer's requests.
//
// A peer that sends faster than the file system receives is held back: when
// the queue holds kMaximumQueuedMessages requests or kMaximumQueuedRegions
// mapped regions (each a descriptor and a mapping), its connection is
// suspended, and resumed once receives have taken the queue below half of
// both. So a flood costs bounded memory and descriptors.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mount/blocking_lazy.h"
#include "mount/transport.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"

namespace quarn::mount {

// A request received over XPC; it keeps the dictionary its inline buffers
// point into and the regions it mapped.
class XPCMessage final : public Message {
public:
  // Nothing when the dictionary is no well-formed request (logged).
  static std::shared_ptr<XPCMessage> parse(const xpc::Object& dictionary);

  ssize_t bodyByteCount() const override { return bodyByteCount_; }
  std::size_t regionCount() const { return mappings_.size(); }
  std::span<const MutableBuffer> bodyBuffers() const override { return bodyBuffers_; }
  std::optional<MutableBuffer> replyBuffer() const override { return replyBuffer_; }

private:
  xpc::Object object_;
  std::vector<xpc::MappedRegion> mappings_;
  ssize_t bodyByteCount_ = 0;
  std::vector<MutableBuffer> bodyBuffers_;
  std::optional<MutableBuffer> replyBuffer_;
};

class XPCTransport final : public Transport, public std::enable_shared_from_this<XPCTransport> {
public:
  static constexpr std::size_t kMaximumQueuedMessages = 1024;
  static constexpr std::size_t kMaximumQueuedRegions = 128;

  static std::shared_ptr<XPCTransport> make();
  ~XPCTransport() override;

  // A new endpoint of the listener, for the module.
  xpc::Object endpoint() const { return listener_.endpoint(); }

  void activate() override;
  void deactivate() override;
  std::int32_t getFlags() override;
  void setFlags(std::int32_t flags) override;
  void interrupt() override;
  bool waitForNextMessage(const Deadline& deadline) override;
  std::shared_ptr<Message> nextMessage() override;
  ssize_t send(std::span<const ConstBuffer> message) override;

  // Tests watch the queue, the hold on the peer and the threads waiting for
  // a request (reading the connection or asleep).
  std::size_t queuedCountForTesting();
  bool isPeerHeldForTesting();
  bool isAThreadWaitingForTesting();

private:
  XPCTransport();
  void handleListenerEvent(const xpc::Object& event);
  void handle(xpc::Connection connection);
  void handlePeerEvent(const xpc::Object& event);
  void invalidate();
  // With the lock held: true once a request is queued, false once the
  // deadline passed; ENODEV once invalid, EINTR once interrupted after
  // `generation` was read.
  bool awaitRequest(std::unique_lock<std::mutex>& lock, std::uint64_t generation, const Deadline& deadline);
  // With the lock held, let go meanwhile: this thread reads the peer's
  // connection until a request is queued, the reader is woken or the
  // deadline passes, or at once when it cannot take the socket over.
  void readHere(std::unique_lock<std::mutex>& lock, const Deadline& deadline);
  void wakeReaderLocked();

  xpc::Connection listener_;
  std::mutex mutex_;
  std::condition_variable condition_;
  struct State {
    bool isInvalid = false;
    std::uint64_t interruptGeneration = 0;
    std::int32_t flags = 0;
    std::deque<std::shared_ptr<XPCMessage>> received;
    std::size_t queuedRegions = 0;
    bool peerHeld = false;
    // The thread reading the peer's connection in readHere, if any; the
    // first request it queues is its own to take, any other wakes a sleeper.
    bool readerActive = false;
    std::thread::id reader;
    bool readerHasOne = false;
    bool readerWoken = false;  // `wake_` was signalled for the reader
    std::size_t sleepers = 0;  // threads waiting on `condition_`
  } state_;
  // Signalled to end a reader's wait on the socket early (an interrupt, the
  // end, a request queued by another thread); -1 when it could not be made,
  // and then no thread reads the connection itself.
  system::UniqueFd wake_;
  // The served peer connection, for holding it back; set before it delivers.
  xpc::Connection peer_;
  std::shared_ptr<Message> take();
  // The module's connection; an empty one once the listener ended first.
  BlockingLazy<xpc::Connection> connection_;
};

}  // namespace quarn::mount
