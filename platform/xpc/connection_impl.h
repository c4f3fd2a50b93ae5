#pragma once
// The connection object behind `Connection`. Internal to the library.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/object_kinds.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/socket_writer.h"
#include "platform/xpc/suspendable_queue.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/wire_format.h"

namespace quarn::xpc::detail {

// One connected stream socket. Senders and the reactor hold it while they
// use it, so teardown only shuts it down; the descriptor closes with the
// last holder.
struct Socket {
  static std::shared_ptr<Socket> make(system::UniqueFd fd, const std::string& name);
  Socket(system::UniqueFd f, const std::string& name);
  ~Socket();
  system::UniqueFd fd;
  SocketWriter writer;
  wire::FrameReader reader;                       // reader only
  std::optional<PeerCredentials> lastCredentials;  // reader only
  bool greeted = false;                            // reader only: hello or refused seen
  std::size_t parkedCounted = 0;                   // reader only: reader's descriptors in the process count
  std::uint64_t watch = 0;                         // reactor token; guarded by the connection's mutex
  std::optional<CheckedPeer> checkedPeer;          // accepting side with a requirement; reader only
  bool readingPaused = false;                      // guarded by the connection's mutex
  // Who reads the socket (and so owns the fields marked "reader" above): the
  // reactor's callback or a thread waiting for its reply; never both.
  bool callbackReading = false;  // guarded by the connection's mutex
  bool waiterReading = false;    // guarded by the connection's mutex
  // Frames that may name shared memory are encoded and queued one at a
  // time, so that they reach the peer in the order they were named.
  std::mutex sendMutex;
  SentRegions sentRegions;
  wire::EncodedFrame outgoing;  // under sendMutex: each frame is encoded in it
  ReceivedRegions receivedRegions;  // reader only

  // Encodes and queues one frame (after the forget frame it may need).
  tl::expected<void, std::string> transmit(wire::FrameKind kind, std::uint64_t id, const Object& body);
  // Tells the peer to forget the regions freed since the last frame.
  void sendForgotten();
};

class ConnectionImpl final : public ObjectBase {
public:
  enum class Kind { peer, endpointClient, machClient, serviceClient, anonymousListener, machListener };

  ConnectionImpl(Kind kind, std::string name);
  ~ConnectionImpl() override;

  static ConnectionImpl* of(const Object& object) {
    return object.is(Type::connection) ? static_cast<ConnectionImpl*>(object.raw()) : nullptr;
  }
  Object self() { return Object::retain(this); }

  // Makes the accepting end for a connected socket: checks the peer against
  // `requirement` (when not empty) and answers with hello or refused.
  static Object acceptPeer(system::UniqueFd fd, const std::string& requirement);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  bool isNamedClient() const { return kind_ == Kind::machClient || kind_ == Kind::serviceClient; }
  bool isListener() const { return kind_ == Kind::anonymousListener || kind_ == Kind::machListener; }

  void setEventHandler(EventHandler handler);
  void setTargetQueue(dispatch::Queue queue);
  int setRequirement(std::string_view requirement);
  void handleMessagesOnReadingThread();
  void activate();
  void suspend();
  void resume();
  void cancel();
  void send(const Object& message);
  // With `reading`, the calling thread also takes over reading the socket
  // when it can (as claimReading), before the message leaves.
  void sendWithReply(const Object& message, std::optional<dispatch::Queue> queue, ReplyHandler handler,
                     bool inlineDelivery, std::shared_ptr<Socket>* reading = nullptr);
  // Blocks until the reply or an error. The calling thread reads the socket
  // itself while it waits, when nobody else is reading it: the reply then
  // wakes it straight from the kernel, without a reactor thread in between.
  Object sendWithReplySync(const Object& message);
  void readOnThisThread(const std::function<bool()>& done, int wake,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  void sendBarrier(std::function<void()> barrier);
  Object endpoint();
  PeerCredentials peerCredentials() const;

  // Called once the final event has been handled (for the service main loop).
  void setFinishedObserver(std::function<void()> observer);

  // Set by the endpoint factory, for endpoint clients.
  Object clientEndpoint;

private:
  enum class Reason { peerGone, requirement, cancelled };
  struct Pending {
    std::optional<dispatch::Queue> queue;
    bool inlineDelivery = false;
    ReplyHandler handler;
  };

  std::shared_ptr<Socket> connectLocked();
  // False when the reactor cannot watch it (no descriptors left).
  bool watchLocked(const std::shared_ptr<Socket>& socket);
  void failLocked();  // nothing to reach: the connection can never be used
  void startListeningLocked();
  void backOffAccepting(int error);
  // Flow control: a connection whose peer sends faster than its handler
  // takes the messages (or reads its replies) is not read until it drains.
  bool pauseReadingLocked(Socket& socket);
  void resumeReadingIfDrained(const std::shared_ptr<Socket>& socket);
  void delivered(std::size_t bytes, std::size_t descriptors);
  // Counts the reader's unfinished frames' descriptors against the process's
  // budget; false when this socket must go for exceeding it.
  bool accountParkedDescriptors(Socket& socket);
  // One receive (waiting for bytes with `block`) and the frames it
  // completed: `more` when the socket may hold more, `idle` when it most
  // likely holds no more, `empty` when the receive found nothing, `stop`
  // once it must not be read (dropped, or paused by flow control).
  enum class ReadStep { more, idle, empty, stop };
  // With `keep`, a step that read the socket dry leaves the mutex held in
  // it, for what the reader does next under it.
  ReadStep readStep(const std::shared_ptr<Socket>& socket, bool block = false,
                    std::unique_lock<std::mutex>* keep = nullptr);
  // The last step of the reactor's turn at reading.
  ReadStep onReadable(const std::shared_ptr<Socket>& socket, std::unique_lock<std::mutex>& keep);
  // Whether the watch stays armed.
  bool onListenerReadable();
  void handleFrame(const std::shared_ptr<Socket>& socket, wire::FrameReader::Frame& frame);
  void disconnect(const std::shared_ptr<Socket>& socket, Reason reason);
  void deliverEvent(Object event, bool final);  // on the connection's queue
  // Counts a message against flow control until handleMessage is done with it.
  void countUndeliveredLocked(std::size_t bytes, std::size_t descriptors);
  void deliverMessage(Object message, std::size_t bytes, std::size_t descriptors);  // counted
  // On this thread when the queue is idle (handleMessagesOnReadingThread),
  // with the handler taken when the message was read; queued otherwise.
  void deliverOnReader(Object message, std::size_t bytes, std::size_t descriptors,
                       std::shared_ptr<const EventHandler> handler);
  void handleMessage(const Object& message, std::size_t bytes, std::size_t descriptors);
  void invokeHandler(const Object& event, bool final);
  void deliverReply(Pending pending, Object reply);
  // A waiter takes over reading the current socket from the reactor, when
  // that is free; null otherwise. The reactor reads again after release.
  std::shared_ptr<Socket> claimReading();
  std::shared_ptr<Socket> claimReadingLocked();
  void releaseReading(const std::shared_ptr<Socket>& socket);
  void releaseReadingLocked(const std::shared_ptr<Socket>& socket);
  void transmit(wire::FrameKind kind, std::uint64_t id, const Object& body, std::optional<Pending> pending,
                std::shared_ptr<Socket>* reading = nullptr);
  // Under the mutex: the handler waiting under `id`, which no longer waits.
  std::optional<Pending> takePendingLocked(std::uint64_t id);
  std::uint64_t endListenerLocked();  // the watch to remove, outside the lock

  const Kind kind_;
  const std::string name_;

  mutable std::mutex mutex_;
  std::shared_ptr<SuspendableQueue> queue_;
  // Shared, so that taking it for an event copies no handler.
  std::shared_ptr<const EventHandler> handler_;
  std::function<void()> finished_;
  std::string requirement_;
  bool activated_ = false;
  bool cancelled_ = false;
  bool invalid_ = false;
  bool refused_ = false;  // an accepted peer that failed the listener's requirement
  bool messagesOnReader_ = false;
  std::shared_ptr<Socket> socket_;
  PeerCredentials credentials_;
  std::map<std::uint64_t, Pending> pending_;
  // The node of the last reply taken out, for the next request: a caller
  // that waits for one reply at a time allocates no node per call.
  std::map<std::uint64_t, Pending>::node_type sparePending_;
  std::uint64_t nextRequestId_ = 1;
  std::size_t undeliveredBytes_ = 0;        // received messages not yet handled
  std::size_t undeliveredDescriptors_ = 0;

  // Listeners.
  system::UniqueFd listenFd_;      // Mach socket or the rendezvous end that receives
  system::UniqueFd rendezvousFd_;  // anonymous: the end that endpoints carry
  std::uint64_t listenWatch_ = 0;
  std::chrono::milliseconds acceptBackoff_{0};  // grows while accepting fails for lack of resources
};

}  // namespace quarn::xpc::detail
