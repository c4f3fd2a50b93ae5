#pragma once
// XPCSession: one connection, the client end or a server's end of one peer.
// It sends raw messages (one-way, or awaiting the reply with or without a
// deadline) and typed calls by method descriptor, installs the connection's
// event handler and reports the peer's credentials.
//
// Request framing: {"method": <identifier>, "input": <input>} ("input" only
// for methods with an input). Reply framing: {"output": ...} on success of a
// method with an output, {"error": <failure>} for the declared failure, an
// empty dictionary for a success without output; one-way methods get none.
//
// Ownership: an explicit event handler holds its session until the
// connection delivers its final invalid event; the default handler (none
// given) holds it weakly, so a client session ends with its last owner.
// Destroying a session cancels its connection after the messages already sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "foundation/async_future.h"
#include "foundation/deferred_task.h"
#include "platform/runtime/async.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/task_local.h"
#include "platform/time/clock.h"
#include "platform/xpc/connection.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_encoder.h"
#include "xpc/xpc_errors.h"
#include "xpc/xpc_method.h"

namespace quarn::qnxpc {

namespace detail {

struct ReplyParts {
  xpc::Object output;  // empty when absent
  xpc::Object error;   // empty when absent
};

// Splits a reply into its parts; an XPC error object throws XPCConnectionError,
// anything else that is no dictionary XPCMessageError::unexpectedType.
ReplyParts unpackReply(const xpc::Object& reply);

// {"method": identifier} plus "input" when one is given.
xpc::Object makeRequest(const std::string& identifier, const xpc::Object* input);

template <class Input>
xpc::Object encodeInput(const Input& input) {
  if constexpr (IsRawObject<Input>) return input;
  else return XPCEncoder().encode(input);
}

template <class Output>
Output decodeOutput(const xpc::Object& object) {
  if constexpr (IsRawObject<Output>) return object;
  else return XPCDecoder().decode<Output>(object);
}

template <class Output, class Failure>
Outcome<Output, Failure> decodeReply(const xpc::Object& reply) {
  ReplyParts parts = unpackReply(reply);
  if constexpr (!std::is_same_v<Failure, Never>) {
    if (parts.error) return tl::unexpected<Failure>(XPCDecoder().decode<Failure>(parts.error));
  }
  if constexpr (std::is_void_v<Output>) {
    return {};
  } else {
    if (!parts.output) throw XPCMessageError(XPCMessageError::missingMessagePart);
    return Outcome<Output, Failure>(decodeOutput<Output>(parts.output));
  }
}

}  // namespace detail

class XPCSession : public std::enable_shared_from_this<XPCSession> {
public:
  using EventHandler = std::function<void(const xpc::Object& event)>;
  using AsyncEventHandler = std::function<runtime::Async<void>(xpc::Object event)>;
  using TimeoutHandler = std::function<xpc::Object()>;

  // Wraps the connection; makes no XPC call.
  static std::shared_ptr<XPCSession> make(xpc::Connection connection);
  ~XPCSession();
  XPCSession(const XPCSession&) = delete;
  XPCSession& operator=(const XPCSession&) = delete;

  // The session whose event is being handled by the calling task; null
  // outside event handlers.
  static std::shared_ptr<XPCSession> currentSession();

  // Installs the connection's handler: it logs a peer that fails the code
  // signing requirement, binds currentSession and calls `handler` (if any)
  // with every event. Call before activate().
  void setEventHandler(EventHandler handler);
  // The same, but each event runs in a task of its own inside an XPC
  // transaction, on `executor` when one is given.
  void setEventHandler(AsyncEventHandler handler, runtime::ExecutorRef executor = nullptr);

  void activate();
  void suspend();
  void resume();
  // Cancels the connection once every message sent before has gone out.
  void cancel();

  std::uint32_t userID() const;
  std::uint32_t groupID() const;
  std::int32_t processID() const;
  const xpc::Connection& connection() const { return connection_; }

  // ---- Raw messages -------------------------------------------------------

  void send(const xpc::Object& message) const;
  // The reply or the XPC error object the connection delivers, however long
  // it takes; cancelling the waiting task does not end the wait.
  runtime::Async<xpc::Object> sendWithReply(xpc::Object message) const;
  // Waits until `deadline` of `clock` at most (the clock must outlive the
  // wait); then the time-out handler's object or its error, without one the
  // cancellation error. A late reply is dropped.
  runtime::Async<xpc::Object> sendWithReply(xpc::Object message, time::Instant deadline,
                                            std::optional<time::Duration> tolerance, const time::Clock& clock,
                                            TimeoutHandler onTimeout = nullptr) const;
  runtime::Async<xpc::Object> sendWithReply(xpc::Object message, foundation::DispatchTime deadline,
                                            TimeoutHandler onTimeout = nullptr) const;

  // ---- Typed calls ----------------------------------------------------------
  // The request is built (and an encoding error thrown) when perform() is
  // called; the returned task sends it once awaited and decodes the reply.
  // A call (typed or raw) holds its session until it ends, so the caller may
  // let go of the session before awaiting it.

  template <class I, class O, class F>
    requires(!IsNothing<I> && !isOneWay<O, F>)
  runtime::Async<Outcome<O, F>> perform(const XPCMethod::Descriptor<I, O, F>& method, const I& input) const {
    return call<O, F>(sendWithReply(request(method, &input)));
  }
  template <class I, class O, class F>
    requires(!IsNothing<I> && !isOneWay<O, F>)
  runtime::Async<Outcome<O, F>> perform(const XPCMethod::Descriptor<I, O, F>& method, const I& input,
                                        time::Instant deadline, std::optional<time::Duration> tolerance,
                                        const time::Clock& clock) const {
    return call<O, F>(sendWithReply(request(method, &input), deadline, tolerance, clock));
  }
  template <class I, class O, class F>
    requires(!IsNothing<I> && !isOneWay<O, F>)
  runtime::Async<Outcome<O, F>> perform(const XPCMethod::Descriptor<I, O, F>& method, const I& input,
                                        foundation::DispatchTime deadline) const {
    return call<O, F>(sendWithReply(request(method, &input), deadline));
  }
  template <class I, class O, class F>
    requires(!IsNothing<I> && isOneWay<O, F>)
  void perform(const XPCMethod::Descriptor<I, O, F>& method, const I& input) const {
    send(request(method, &input));
  }

  template <class O, class F>
    requires(!isOneWay<O, F>)
  runtime::Async<Outcome<O, F>> perform(const XPCMethod::Descriptor<void, O, F>& method) const {
    return call<O, F>(sendWithReply(request(method, nullptr)));
  }
  template <class O, class F>
    requires(!isOneWay<O, F>)
  runtime::Async<Outcome<O, F>> perform(const XPCMethod::Descriptor<void, O, F>& method, time::Instant deadline,
                                        std::optional<time::Duration> tolerance, const time::Clock& clock) const {
    return call<O, F>(sendWithReply(request(method, nullptr), deadline, tolerance, clock));
  }
  template <class O, class F>
    requires(!isOneWay<O, F>)
  runtime::Async<Outcome<O, F>> perform(const XPCMethod::Descriptor<void, O, F>& method,
                                        foundation::DispatchTime deadline) const {
    return call<O, F>(sendWithReply(request(method, nullptr), deadline));
  }
  template <class O, class F>
    requires(isOneWay<O, F>)
  void perform(const XPCMethod::Descriptor<void, O, F>& method) const {
    send(request(method, nullptr));
  }

  // Sessions are equal when they wrap the same connection.
  friend bool operator==(const XPCSession& a, const XPCSession& b) { return a.connection_ == b.connection_; }
  std::size_t hash() const;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const std::shared_ptr<XPCSession>& s) const { return s->hash(); }
  };
  struct Equal {
    bool operator()(const std::shared_ptr<XPCSession>& a, const std::shared_ptr<XPCSession>& b) const {
      return *a == *b;
    }
  };

private:
  explicit XPCSession(xpc::Connection connection);
  void install(EventHandler handler, bool holdSession);

  template <class I, class O, class F>
  static xpc::Object request(const XPCMethod::Descriptor<I, O, F>& method, std::type_identity_t<const I*> input) {
    if constexpr (std::is_void_v<I>) {
      return detail::makeRequest(method.identifier(), nullptr);
    } else {
      xpc::Object encoded = detail::encodeInput(*input);
      return detail::makeRequest(method.identifier(), &encoded);
    }
  }

  template <class O, class F>
  static runtime::Async<Outcome<O, F>> call(runtime::Async<xpc::Object> sending) {
    xpc::Object reply = co_await std::move(sending);
    co_return detail::decodeReply<O, F>(reply);
  }

  xpc::Connection connection_;
  std::atomic<bool> activated_{false};
};

}  // namespace quarn::qnxpc
