/*
 * Sets up both ends of a connection: listeners that wrap each incoming peer in a session, and
 * client sessions to a chosen destination. Both ends apply an optional code-signing requirement
 * before anything is activated, and stop the process if it is refused. A listener must get its
 * session handler before activate(), since it installs none itself. A client session is by default
 * given a handler and activated before it is returned.
 */
#include "xpc/xpc_listener.h"

#include <stdexcept>

#include "platform/system/fatal.h"
#include "platform/xpc/code_signing_evaluator.h"
#include "xpc/xpc_logger.h"

namespace quarn::qnxpc {

namespace {

// Requirements are checked against real signatures; a test or program that
// installed an evaluator of its own keeps it.
bool setRequirement(xpc::Connection& connection, const std::string& requirement) {
  if (!xpc::peerRequirementEvaluator()) xpc::installCodeSigningEvaluator();
  // Zero means the requirement was accepted. A refusal is logged here and returned as false, on
  // which both callers end the process.
  if (connection.setPeerCodeSigningRequirement(requirement) == 0) return true;
  xpcLogger().error("Failed to set peer code signing requirement");
  return false;
}

}  // namespace

XPCListener::XPCListener(xpc::Connection connection, Options, std::optional<std::string> peerCodeSigningRequirements)
    : connection_(std::move(connection)),
      queue_(dispatch::Queue::serial("kx.quarn.queue.xpclistener", dispatch::Queue::global())) {
  if (peerCodeSigningRequirements && !setRequirement(connection_, *peerCodeSigningRequirements)) {
    system::fatalError("QNXPC/XPCListener", 39, "Failed to set peer code signing requirement");
  }
  connection_.setTargetQueue(queue_);
}

XPCListener::~XPCListener() { cancel(); }

std::unique_ptr<XPCListener> XPCListener::anonymous(Options options, std::optional<std::string> requirement) {
  return std::make_unique<XPCListener>(xpc::Connection::createAnonymousListener(), options, std::move(requirement));
}

std::unique_ptr<XPCListener> XPCListener::machService(const std::string& name, Options options,
                                                      std::optional<std::string> requirement) {
  return std::make_unique<XPCListener>(xpc::Connection::createMachService(name, xpc::MachServiceRole::listener),
                                       options, std::move(requirement));
}

xpc::Object XPCListener::endpoint() const { return connection_.endpoint(); }

void XPCListener::setSessionHandler(SessionHandler handler) {
  connection_.setEventHandler([handler = std::move(handler)](const xpc::Object& event) {
    if (!event.is(xpc::Type::connection)) return;
    handler(XPCSession::make(xpc::Connection::from(event)));
  });
}

void XPCListener::activate() { connection_.activate(); }

void XPCListener::cancel() {
  // The block owns its own copy of the connection and does not touch the listener, so the
  // destructor can queue it and return before it has run.
  queue_.async([connection = connection_]() mutable { connection.cancel(); });
}

std::shared_ptr<XPCSession> XPCClient::session(const Destination& destination,
                                               std::optional<std::string> peerCodeSigningRequirements,
                                               Options options) {
  xpc::Connection connection = std::visit(
      []<class D>(const D& d) {
        if constexpr (std::is_same_v<D, XPCService>) return xpc::Connection::createService(d.name);
        else if constexpr (std::is_same_v<D, MachService>) return xpc::Connection::createMachService(d.name);
        else return xpc::Connection::createFromEndpoint(d.endpoint);
      },
      destination);
  // Tested before the requirement is applied, so setRequirement never gets an empty connection.
  // Unlike a refused requirement, this error can be caught by the caller.
  if (!connection) {
    // Endpoints come out of records unchecked; a wrong object must not crash.
    throw std::invalid_argument("The anonymous destination holds no XPC endpoint");
  }
  if (peerCodeSigningRequirements && !setRequirement(connection, *peerCodeSigningRequirements)) {
    system::fatalError("QNXPC/XPCClient", 55, "Failed to set peer code signing requirement");
  }
  auto session = XPCSession::make(std::move(connection));
  // The handler goes in before activation, so no event can arrive without one. With inactive set,
  // both steps are left to the caller.
  if (!options.contains(Options::inactive())) {
    session->setEventHandler(XPCSession::EventHandler{});
    session->activate();
  }
  return session;
}

}  // namespace quarn::qnxpc
