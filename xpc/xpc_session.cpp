/*
 * Wraps one XPC connection in a shared session that delivers incoming events to a handler and
 * carries outgoing messages and their replies. Installing a handler comes before activation; each
 * event then runs with the session bound as the current one, either directly or in a spawned task
 * inside an XPC transaction. Replies travel through a continuation when there is no deadline and
 * through a future when there is one, and typed calls then split them into output and error. The
 * activation flag decides how the destructor cancels the connection.
 */
#include "xpc/xpc_session.h"

#include <utility>

#include "platform/runtime/hop.h"
#include "platform/runtime/spawn.h"
#include "platform/system/system_version.h"
#include "platform/xpc/service_main.h"
#include "xpc/xpc_logger.h"

namespace quarn::qnxpc {

namespace {

// The heap object is built once, on first use, and the same task-local is returned afterwards, so
// the binding made in install() is the one currentSession() reads.
const runtime::TaskLocal<std::shared_ptr<XPCSession>>& currentSessionLocal() {
  // Never destroyed: pool tasks serve events during exit.
  static const auto& local = *new runtime::TaskLocal<std::shared_ptr<XPCSession>>(nullptr);
  return local;
}

// Ends the event's XPC transaction however the handler finishes.
struct TransactionScope {
  TransactionScope() = default;
  // Copying is barred because a second destructor would call transactionEnd() twice for a single
  // transactionBegin().
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;
  ~TransactionScope() { xpc::transactionEnd(); }
};

// The handler is taken by value so the coroutine frame owns a copy. A handler that is itself a
// coroutine lambda keeps its captures in that object, which must outlive every suspension even if
// the connection drops the installed handler meanwhile.
runtime::Async<void> handleEvent(XPCSession::AsyncEventHandler handler, runtime::ExecutorRef executor,
                                 xpc::Object event) {
  // Matches the transactionBegin() made before the task was spawned. As a local of the coroutine
  // it lives across the awaits below, so the transaction also ends when the handler throws.
  TransactionScope transaction;
  if (executor) {
    co_await runtime::runOn(std::move(executor), handler(std::move(event)));
  } else {
    co_await handler(std::move(event));
  }
}

}  // namespace

namespace detail {

ReplyParts unpackReply(const xpc::Object& reply) {
  // A missing key leaves its part empty, so an empty dictionary yields two empty parts and the
  // caller decides whether that is a success.
  if (reply.is(xpc::Type::dictionary)) return ReplyParts{reply.get("output"), reply.get("error")};
  if (reply.is(xpc::Type::error)) {
    if (reply == xpc::errorConnectionInterrupted()) throw XPCConnectionError(XPCConnectionError::interruptedConnection);
    if (reply == xpc::errorConnectionInvalid()) throw XPCConnectionError(XPCConnectionError::invalidConnection);
    if (reply == xpc::errorTerminationImminent()) throw XPCConnectionError(XPCConnectionError::imminentTermination);
    // The version is tested first, so the signing error is compared only from 15 on. On version
    // 14, an error matching none of the three above is logged and thrown as unknown.
    if (system::systemVersion().atLeast(15) && reply == xpc::errorPeerCodeSigningRequirement()) {
      throw XPCConnectionError(XPCConnectionError::unsatisfiedPeerCodeSigningRequirement);
    }
    xpcLogger().notice("Unknown XPC error condition");
    throw XPCConnectionError(XPCConnectionError::unknown);
  }
  throw XPCMessageError(XPCMessageError::unexpectedType);
}

xpc::Object makeRequest(const std::string& identifier, const xpc::Object* input) {
  xpc::Object method = XPCEncoder().encode(identifier);
  auto request = xpc::Object::dictionary();
  request.set("method", std::move(method));
  // A null pointer leaves the key out entirely, which is how a method without input is framed.
  if (input) request.set("input", *input);
  return request;
}

}  // namespace detail

XPCSession::XPCSession(xpc::Connection connection) : connection_(std::move(connection)) {}

std::shared_ptr<XPCSession> XPCSession::make(xpc::Connection connection) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because the handlers and reply calls use shared_from_this().
  return std::shared_ptr<XPCSession>(new XPCSession(std::move(connection)));
}

XPCSession::~XPCSession() {
  // A connection that never became active would hold the barrier for ever.
  if (!activated_.load()) {
    connection_.cancel();
    return;
  }
  cancel();
}

std::shared_ptr<XPCSession> XPCSession::currentSession() { return currentSessionLocal().get(); }

// With holdSession the closure owns the session, which owns the connection holding the closure;
// that cycle keeps the session alive without outside owners. Otherwise strong stays null and only
// the weak reference is kept.
void XPCSession::install(EventHandler handler, bool holdSession) {
  std::weak_ptr<XPCSession> weak = weak_from_this();
  std::shared_ptr<XPCSession> strong = holdSession ? shared_from_this() : nullptr;
  connection_.setEventHandler([weak = std::move(weak), strong = std::move(strong),
                               handler = std::move(handler)](const xpc::Object& event) {
    if (event == xpc::errorPeerCodeSigningRequirement() && system::systemVersion().atLeast(15)) {
      xpcLogger().info("Peer code signing requirement not satisfied");
    }
    // For a weakly held session lock() gives null once the last owner is gone, and the current
    // session is then bound to null.
    std::shared_ptr<XPCSession> session = strong ? strong : weak.lock();
    currentSessionLocal().withValueSync(std::move(session), [&] {
      if (handler) handler(event);
    });
  });
}

void XPCSession::setEventHandler(EventHandler handler) {
  // Read before the move on the next line, which may leave the handler empty. An empty handler
  // therefore installs the weak form.
  const bool explicitHandler = static_cast<bool>(handler);
  install(std::move(handler), explicitHandler);
}

void XPCSession::setEventHandler(AsyncEventHandler handler, runtime::ExecutorRef executor) {
  // Without a handler there is nothing to run, so no task or transaction is created per event and
  // the session is held weakly.
  if (!handler) {
    install(nullptr, false);
    return;
  }
  install(
      [handler = std::move(handler), executor = std::move(executor)](const xpc::Object& event) {
        // Begun synchronously, while the event is still being delivered, so the transaction
        // already covers the time before the spawned task starts running.
        xpc::transactionBegin();
        // The task inherits the binding of currentSession made around this call.
        auto task = handleEvent(handler, executor, event);
        if (system::systemVersion().atLeast(26)) {
          runtime::spawnImmediate(std::move(task));
        } else {
          runtime::spawn(std::move(task));
        }
      },
      true);
}

void XPCSession::activate() {
  activated_.store(true);
  connection_.activate();
}

void XPCSession::suspend() { connection_.suspend(); }

void XPCSession::resume() {
  // Resuming counts as activation too, so a session started this way is cancelled behind a barrier
  // by the destructor.
  activated_.store(true);
  connection_.resume();
}

// Also called from the destructor, where shared_from_this() no longer works, so the barrier block
// captures a copy of the connection handle.
void XPCSession::cancel() {
  // The barrier holds the connection, not the session.
  xpc::Connection connection = connection_;
  connection_.sendBarrier([connection]() mutable { connection.cancel(); });
}

std::uint32_t XPCSession::userID() const { return connection_.peerCredentials().uid; }
std::uint32_t XPCSession::groupID() const { return connection_.peerCredentials().gid; }
std::int32_t XPCSession::processID() const { return connection_.peerCredentials().pid; }

// Hashes the address of the underlying connection object, so sessions wrapping the same connection
// land in the same bucket, as their equality requires.
std::size_t XPCSession::hash() const { return std::hash<const void*>()(connection_.object().raw()); }

void XPCSession::send(const xpc::Object& message) const {
  xpc::Connection connection = connection_;
  connection.send(message);
}

namespace {
using ReplyFuture = foundation::AsyncFuture<xpc::Object>;

// Each call holds its session until it ends: a call is lazy and sends only
// once awaited, and the last owner of a session cancels its connection, so a
// call on a session its caller has already let go of (a session from a
// factory, used in one statement) would otherwise find the connection gone.
using Caller = std::shared_ptr<const XPCSession>;

// The session and message are by-value parameters, so they stay in the coroutine frame until the
// reply arrives. The waiter is captured by copy because the reply callback can run after the
// enclosing lambda has returned.
runtime::Async<xpc::Object> awaitReply(Caller session, xpc::Object message) {
  xpc::Connection connection = session->connection();
  co_return co_await runtime::withContinuation<xpc::Object>([&](runtime::Continuation<xpc::Object> waiter) {
    connection.sendWithReply(message, [waiter](const xpc::Object& reply) { waiter.resume(reply); });
  });
}

// Sends at once and returns without waiting. The promise moves into the reply callback, so the
// reply can resolve the future whether or not someone is still waiting on it.
std::shared_ptr<ReplyFuture> sendForFuture(const Caller& session, const xpc::Object& message) {
  auto [future, promise] = ReplyFuture::makeFuture();
  xpc::Connection connection = session->connection();
  connection.sendWithReply(message, [promise = std::move(promise)](const xpc::Object& reply) {
    promise.resolveReturning(reply);
  });
  return future;
}

runtime::Async<xpc::Object> awaitReplyUntil(Caller session, xpc::Object message, time::Instant deadline,
                                            std::optional<time::Duration> tolerance, const time::Clock& clock,
                                            XPCSession::TimeoutHandler onTimeout) {
  // The message goes out before the deadline is looked at, so even a deadline already past does
  // not stop the request from being sent; it limits only the wait for the reply.
  auto future = sendForFuture(session, message);
  co_return co_await future->get(deadline, tolerance, clock, std::move(onTimeout));
}

runtime::Async<xpc::Object> awaitReplyUntil(Caller session, xpc::Object message, foundation::DispatchTime deadline,
                                            XPCSession::TimeoutHandler onTimeout) {
  auto future = sendForFuture(session, message);
  co_return co_await future->get(deadline, std::move(onTimeout));
}
}  // namespace

runtime::Async<xpc::Object> XPCSession::sendWithReply(xpc::Object message) const {
  // The owning pointer is taken here, when the call is made, and not when it is awaited. It
  // requires a session already owned by a shared_ptr, as make() provides.
  return awaitReply(shared_from_this(), std::move(message));
}

runtime::Async<xpc::Object> XPCSession::sendWithReply(xpc::Object message, time::Instant deadline,
                                                      std::optional<time::Duration> tolerance,
                                                      const time::Clock& clock, TimeoutHandler onTimeout) const {
  return awaitReplyUntil(shared_from_this(), std::move(message), deadline, tolerance, clock, std::move(onTimeout));
}

runtime::Async<xpc::Object> XPCSession::sendWithReply(xpc::Object message, foundation::DispatchTime deadline,
                                                      TimeoutHandler onTimeout) const {
  // Differs from the clock-based overload only in the deadline type: a dispatch time needs no
  // clock or tolerance, and sending and holding the session work the same way.
  return awaitReplyUntil(shared_from_this(), std::move(message), deadline, std::move(onTimeout));
}

}  // namespace quarn::qnxpc
