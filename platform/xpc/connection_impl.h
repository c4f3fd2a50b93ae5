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
#include "platform/xpc/suspendable_queue.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/wire_format.h"

namespace quarn::xpc::detail {

// One connected stream socket. Senders hold it while writing, so teardown
// only shuts it down; the descriptor closes with the last holder.
struct Socket {
  explicit Socket(system::UniqueFd f);
  system::UniqueFd fd;
  std::mutex sendMutex;
  wire::FrameReader reader;                       // reactor thread only
  std::optional<PeerCredentials> lastCredentials;  // reactor thread only
  bool greeted = false;                            // reactor thread only: hello or refused seen
  std::uint64_t watch = 0;                         // reactor token; guarded by the connection's mutex
  std::optional<CheckedPeer> checkedPeer;          // accepting side with a requirement; reactor thread only
  // Until the greeting, and the check of the server it allows, frames wait
  // here: nothing leaves before. Guarded by sendMutex.
  bool cleared = false;
  std::vector<wire::EncodedFrame> held;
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
  void activate();
  void suspend();
  void resume();
  void cancel();
  void send(const Object& message);
  void sendWithReply(const Object& message, std::optional<dispatch::Queue> queue, ReplyHandler handler,
                     bool inlineDelivery);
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
  void watchLocked(const std::shared_ptr<Socket>& socket);
  void startListeningLocked();
  // Both return whether the watch stays armed.
  bool onReadable(const std::shared_ptr<Socket>& socket);
  bool onListenerReadable();
  void handleFrame(const std::shared_ptr<Socket>& socket, wire::FrameReader::Frame frame);
  void disconnect(const std::shared_ptr<Socket>& socket, Reason reason);
  void deliverEvent(Object event, bool final);  // on the connection's queue
  void invokeHandler(const Object& event, bool final);
  void deliverReply(Pending pending, Object reply);
  void transmit(wire::FrameKind kind, std::uint64_t id, const Object& body, std::optional<Pending> pending);
  void writeLocked(Socket& socket, const wire::EncodedFrame& frame);  // holds socket.sendMutex
  void releaseHeld(const std::shared_ptr<Socket>& socket);          // after the greeting passed
  std::uint64_t endListenerLocked();  // the watch to remove, outside the lock

  const Kind kind_;
  const std::string name_;

  mutable std::mutex mutex_;
  std::shared_ptr<SuspendableQueue> queue_;
  EventHandler handler_;
  std::function<void()> finished_;
  std::string requirement_;
  bool activated_ = false;
  bool cancelled_ = false;
  bool invalid_ = false;
  bool refused_ = false;  // an accepted peer that failed the listener's requirement
  std::shared_ptr<Socket> socket_;
  PeerCredentials credentials_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t nextRequestId_ = 1;

  // Listeners.
  system::UniqueFd listenFd_;      // Mach socket or the rendezvous end that receives
  system::UniqueFd rendezvousFd_;  // anonymous: the end that endpoints carry
  std::uint64_t listenWatch_ = 0;
};

}  // namespace quarn::xpc::detail
