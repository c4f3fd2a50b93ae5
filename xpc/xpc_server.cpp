/*
 * Keeps peers' sessions from acceptance to their final event, for a server with several listeners
 * or for an XPC-service process. An accepted session is first recorded in a lock-guarded set, then
 * given an event handler, and only then started. Each event is awaited through the service's
 * handler, and the connection-invalid event afterwards takes the session out of the set.
 * Cancelling a server sets a flag under the same lock that guards the set, which settles whether a
 * late peer is kept. The XPC-service half follows the same path with process-wide globals and has
 * no cancel step.
 */
#include "xpc/xpc_server.h"

#include <charconv>
#include <cstdlib>

#include <unistd.h>

#include "platform/bundle/bundle.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/main.h"
#include "platform/runtime/task_local.h"
#include "platform/system/fatal.h"
#include "platform/system/system_version.h"
#include "platform/xpc/service_main.h"
#include "xpc/xpc_logger.h"

namespace quarn::qnxpc {

namespace {

const runtime::TaskLocal<std::shared_ptr<XPCServer>>& currentServerLocal() {
  // Never destroyed: pool tasks serve events during exit.
  static const auto& local = *new runtime::TaskLocal<std::shared_ptr<XPCServer>>(nullptr);
  return local;
}

// The returned function shares ownership of the dispatcher. The serving coroutines hold a copy of
// it in their frames, so the dispatcher outlives a suspended handle() call.
EventHandlerFunction dispatcherHandler(std::shared_ptr<XPCDispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](xpc::Object event) { return dispatcher->handle(std::move(event)); };
}

runtime::Async<Outcome<std::int64_t, XPCMethod::Version::Failure>> answerVersion() {
  const bundle::PropertyList* value = bundle::Bundle::main().object("CFBundleVersion");
  // A missing key, a value that is not a string and a text that does not parse all end in the same
  // failure case.
  const std::string* text = value ? value->as<std::string>() : nullptr;
  std::optional<std::int64_t> version = text ? parseBundleVersion(*text) : std::nullopt;
  if (!version) {
    xpcLogger().error("Failed to retrieve bundle version");
    co_return tl::unexpected<XPCMethod::Version::Failure>(XPCMethod::Version::bundleVersionLookupFailed{});
  }
  co_return *version;
}

}  // namespace

std::optional<std::int64_t> parseBundleVersion(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A sign alone, such as "-", is refused here like an empty text. The loop below then refuses
  // "1.2" for its dot and "--5" for its second sign.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  // from_chars takes a leading minus but no plus, which is why "+42" arrives here as "42". A
  // number beyond 64 bits, such as 9223372036854775808, sets the error and yields nullopt.
  auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// ---- Services -----------------------------------------------------------------

XPCServer::Service XPCServer::Service::anonymous(std::optional<std::string> requirement,
                                                 std::shared_ptr<XPCDispatcher> dispatcher) {
  return Service{XPCListener::anonymous(XPCListener::Options::inactive(), std::move(requirement)),
                 dispatcherHandler(std::move(dispatcher))};
}

XPCServer::Service XPCServer::Service::machService(const std::string& name, std::optional<std::string> requirement,
                                                   std::shared_ptr<XPCDispatcher> dispatcher) {
  return Service{XPCListener::machService(name, XPCListener::Options::inactive(), std::move(requirement)),
                 dispatcherHandler(std::move(dispatcher))};
}

XPCServer::Service XPCServer::Service::launchService(const std::string& name, std::optional<std::string> requirement,
                                                     std::shared_ptr<XPCDispatcher> dispatcher) {
  // Must come before the next line, which moves the dispatcher away. The method is added to the
  // caller's own dispatcher, so any other service sharing that dispatcher answers it too.
  dispatcher->registerMethod(XPCMethod::Version::descriptor(), [] { return answerVersion(); });
  return machService(name, std::move(requirement), std::move(dispatcher));
}

// ---- Server ---------------------------------------------------------------------

XPCServer::XPCServer(std::vector<Service> services) : services_(std::move(services)) {}

// The server has to be owned by a shared_ptr: activate() and initialize() derive their references
// from it, and without an owner the weak one would be empty and each new peer dropped.
std::shared_ptr<XPCServer> XPCServer::make(std::vector<Service> services) {
  return std::shared_ptr<XPCServer>(new XPCServer(std::move(services)));
}

std::shared_ptr<XPCServer> XPCServer::currentServer() { return currentServerLocal().get(); }

void XPCServer::activate() {
  // Weak, because the server owns the listeners and a strong reference in their handlers would
  // form a cycle. The index stays valid since services_ does not change after construction.
  std::weak_ptr<XPCServer> weak = weak_from_this();
  for (std::size_t index = 0; index < services_.size(); ++index) {
    services_[index].listener->setSessionHandler([weak, index](std::shared_ptr<XPCSession> session) {
      // Once the server is gone the session is dropped, which cancels it.
      if (auto server = weak.lock()) server->initialize(session, index);
    });
    services_[index].listener->activate();
  }
}

// Coroutines take their state by value: the connection drops its handler
// (and what a lambda captured) right after the final event is delivered.
runtime::Async<void> XPCServer::serveEvent(std::shared_ptr<XPCServer> server, std::weak_ptr<XPCSession> session,
                                           EventHandlerFunction handler, xpc::Object event) {
  // The server is bound as the current one only while the handler runs. The handler's bool result
  // is not used.
  co_await currentServerLocal().withValue(server, handler(event));
  // Checked after the handler has finished, so a session still counts as served while its final
  // event is being handled. After cancel() has emptied the set, the erase finds nothing.
  if (event == xpc::errorConnectionInvalid()) {
    if (auto ended = session.lock()) {
      server->state_.withLock([&](State& state) { state.sessions.erase(ended); });
    }
  }
}

void XPCServer::initialize(const std::shared_ptr<XPCSession>& session, std::size_t serviceIndex) {
  // A peer accepted while cancel() ran is neither kept nor served: its
  // session, never activated, is dropped here, which cancels its connection.
  const bool kept = state_.withLock([&](State& state) {
    // The flag is read and the session inserted under one lock. A peer is therefore either in the
    // set when cancel() empties it, or sees the flag and is refused.
    if (state.cancelled) return false;
    state.sessions.insert(session);
    return true;
  });
  if (!kept) return;
  auto server = shared_from_this();
  // The session stores this handler, so a strong reference to itself would keep it alive forever.
  // The server is held strongly and so lives at least as long as the handler.
  std::weak_ptr<XPCSession> weakSession = session;
  EventHandlerFunction handler = services_[serviceIndex].handler;
  session->setEventHandler(XPCSession::AsyncEventHandler([server, weakSession, handler](xpc::Object event) {
    return serveEvent(server, weakSession, handler, std::move(event));
  }));
  session->activate();
}

runtime::Async<void> XPCServer::attach() {
  auto self = shared_from_this();
  // Checking the flag and queuing the waiter under one lock closes the gap in which cancel() could
  // release the waiters just before this one joined them, leaving it suspended for good.
  co_await runtime::withContinuation<void>([&](runtime::Continuation<void> waiter) {
    self->state_.withLock([&](State& state) {
      if (state.cancelled) waiter.resume();
      else state.attached.push_back(std::move(waiter));
    });
  });
}

void XPCServer::cancel() {
  for (auto& service : services_) service.listener->cancel();
  state_.withLock([](State& state) {
    // A second call cancels the listeners again but stops here, so no waiter is resumed twice.
    if (state.cancelled) return;
    state.cancelled = true;
    auto sessions = std::move(state.sessions);
    auto attached = std::move(state.attached);
    state.sessions.clear();
    state.attached.clear();
    for (const auto& session : sessions) session->cancel();
    for (auto& waiter : attached) waiter.resume();
  });
}

void XPCServer::run() {
#ifndef NDEBUG
  // The main queue is served by the process's main thread; serving it from
  // any other thread is a programming error, caught in debug builds.
  if (system::systemVersion().atLeast(14) && (gettid() != getpid() || runtime::isRuntimeThread())) {
    system::fatalError("QNXPC/XPCServer", 124, "XPCServer.run() must be called on the main thread");
  }
#endif
  activate();
  runtime::runMain([]() -> runtime::Async<int> {
    // Nobody resumes this: the main queue is served for the rest of the process.
    co_await runtime::withContinuation<void>([](runtime::Continuation<void>) {});
    co_return 0;
  });
  // run() is declared noreturn, so control must not leave it even if runMain came back.
  std::abort();
}

std::size_t XPCServer::sessionCount() {
  return state_.withLock([](State& state) { return state.sessions.size(); });
}

bool XPCServer::serves(const std::shared_ptr<XPCSession>& session) {
  return state_.withLock([&](State& state) { return state.sessions.count(session) != 0; });
}

// ---- XPC service --------------------------------------------------------------------

namespace {

// The connection callback in XPCService::run captures nothing and reads the handler from here, so
// the handler must be stored before serviceMain is entered.
struct ServiceGlobals {
  EventHandlerFunction handler;
  foundation::Protected<std::unordered_set<std::shared_ptr<XPCSession>, XPCSession::Hash, XPCSession::Equal>>
      sessions{{}};
};

ServiceGlobals& serviceGlobals() {
  // Allocated once and never freed, so events served while the process exits can still use the
  // set.
  static auto* globals = new ServiceGlobals();
  return *globals;
}

runtime::Async<void> serveServiceEvent(EventHandlerFunction handler, std::weak_ptr<XPCSession> session,
                                       xpc::Object event) {
  // As on the server, the handler finishes with the final event before the session is forgotten.
  co_await handler(event);
  if (event == xpc::errorConnectionInvalid()) {
    if (auto ended = session.lock()) {
      serviceGlobals().sessions.withLock([&](auto& sessions) { sessions.erase(ended); });
    }
  }
}

}  // namespace

void XPCService::run(EventHandlerFunction handler) {
  serviceGlobals().handler = std::move(handler);
  xpc::serviceMain([](xpc::Connection connection) {
    EventHandlerFunction handler = serviceGlobals().handler;
    // With an empty handler the connection gets no session and is not resumed.
    if (!handler) return;
    auto session = XPCSession::make(std::move(connection));
    // This set holds the strong reference that outlasts the callback, because the event handler
    // below keeps only a weak one.
    serviceGlobals().sessions.withLock([&](auto& sessions) { sessions.insert(session); });
    std::weak_ptr<XPCSession> weakSession = session;
    session->setEventHandler(XPCSession::AsyncEventHandler([handler, weakSession](xpc::Object event) {
      return serveServiceEvent(handler, weakSession, std::move(event));
    }));
    session->resume();
  });
}

void XPCService::run(std::shared_ptr<XPCDispatcher> dispatcher) { run(dispatcherHandler(std::move(dispatcher))); }

std::size_t XPCService::sessionCount() {
  return serviceGlobals().sessions.withLock([](auto& sessions) { return sessions.size(); });
}

}  // namespace quarn::qnxpc
