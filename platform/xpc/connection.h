#pragma once
// Connections: the client ends (to an XPC service of the calling bundle, to a
// Mach service, to an anonymous listener's endpoint), listeners (anonymous
// or Mach service) and the peer ends that listeners hand out.
//
// Events arrive one at a time, in order, on the connection's serial queue
// (targeting the queue set with setTargetQueue, the global queue otherwise):
// messages (dictionaries), new peer connections (listeners only) and the
// error singletons. When the peer goes away every outstanding reply handler
// gets an error first, then the event handler: `interrupted` on a named client
// connection (Mach or XPC service), which reconnects on its next send, and
// `invalid` otherwise, which is the last event the handler sees.
//
// An activated connection keeps itself alive until it is invalid; call
// cancel() to end it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/object.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/dispatch/queue.h"

namespace quarn::xpc {

using EventHandler = std::function<void(const Object& event)>;
using ReplyHandler = std::function<void(const Object& reply)>;

enum class MachServiceRole { client, listener };

class Connection {
public:
  Connection() = default;
  // The connection behind an object (an event of a listener); empty otherwise.
  static Connection from(const Object& object);

  // An XPC service of the calling program's bundle
  // (Contents/XPCServices/<name>.xpc), started on the first send.
  static Connection createService(std::string name);
  // A client of, or the listener for, a Mach service: a socket named after
  // the service in the system root's service-socket folder.
  static Connection createMachService(std::string name, MachServiceRole role = MachServiceRole::client);
  // A listener reachable only through its endpoints.
  static Connection createAnonymousListener();
  // A client of the anonymous listener behind `endpoint`; empty when the
  // object is no endpoint.
  static Connection createFromEndpoint(const Object& endpoint);

  explicit operator bool() const { return static_cast<bool>(object_); }
  const Object& object() const { return object_; }
  friend bool operator==(const Connection& a, const Connection& b) { return a.object_ == b.object_; }

  // A new endpoint for an anonymous listener; empty for other connections.
  Object endpoint() const;
  const std::string& name() const;

  // Before activate().
  void setEventHandler(EventHandler handler);
  void setTargetQueue(dispatch::Queue queue);
  // 0 when accepted; non-zero when the evaluator rejects the text.
  int setPeerCodeSigningRequirement(std::string_view requirement);
  // Messages are handled on the thread that read them whenever nothing
  // waits on the connection's queue before them (order and one-at-a-time
  // stay as on the queue; error events still go through the queue): one
  // thread hand-off less per message. Only for handlers that are short and
  // never block, since that thread serves every connection of the process.
  void handleMessagesOnReadingThread();

  void activate();
  // Suspend and resume event delivery; resume also activates a connection
  // that was never activated.
  void suspend();
  void resume();
  void cancel();

  // One-way message (a dictionary).
  void send(const Object& message);
  // Message whose reply (or error object) is handed to `handler` exactly
  // once, on `replyQueue` or, without one, on the connection's queue.
  void sendWithReply(const Object& message, std::optional<dispatch::Queue> replyQueue, ReplyHandler handler);
  void sendWithReply(const Object& message, ReplyHandler handler) {
    sendWithReply(message, std::nullopt, std::move(handler));
  }
  // Blocks the calling thread until the reply or an error object arrives.
  Object sendWithReplySync(const Object& message);
  // For a thread that would otherwise sleep until the handler hands it a
  // message: reads the socket on this thread instead of the reactor, exactly
  // as the reactor would (checks, flow control, messages handled here when
  // handleMessagesOnReadingThread allows), until `done()` holds (asked
  // before every wait for the socket), `wake` (a descriptor, or -1) turns
  // readable, or `deadline` passes; then the reactor reads it again. So a
  // message wakes its taker straight from the socket. Returns at once,
  // having read nothing, when the socket cannot be taken over (not connected
  // yet, held back by flow control, ended, or read by another thread).
  void readOnThisThread(const std::function<bool()>& done, int wake,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  // Runs `barrier` on the connection's queue after every message sent before it.
  void sendBarrier(std::function<void()> barrier);

  // The peer's credentials: from SO_PEERCRED on the accepting side, from the
  // kernel-checked credentials of the accepting side's first frame on the
  // connecting side. Zero pid while not known.
  PeerCredentials peerCredentials() const;

private:
  explicit Connection(Object object) : object_(std::move(object)) {}
  Object object_;
};

// A peer that leaves one frame unread for this long (60 s by default) is
// dropped, so that what is queued for it cannot grow for ever. Sends never
// wait for it. Tests shorten it.
void setSendStallLimitForTesting(std::chrono::milliseconds limit);

// A reply dictionary for a received request that asked for one; sending it
// on any connection routes it to the request's sender. Empty otherwise.
Object createReply(const Object& request);
// The connection a received message arrived on (or a reply goes back on).
Connection remoteConnection(const Object& message);

}  // namespace quarn::xpc
