/*
 * Finds the handler stored under a request's method string, awaits it and sends the pair it
 * returns back on the connection the request came from. Events that are no dictionary stop in
 * handle; the rest go on to dispatch, where an unreadable method, a missing handler or a handler
 * that throws is logged and ends only that request. Registering and dispatching share the handler
 * table, which is reached only under its lock.
 */
#include "xpc/xpc_dispatcher.h"

#include "platform/system/fatal.h"
#include "platform/xpc/connection.h"
#include "xpc/xpc_logger.h"

namespace quarn::qnxpc {

namespace {

void pack(const xpc::Object& output, const xpc::Object& error, xpc::Object& reply) {
  if (!reply.is(xpc::Type::dictionary)) {
    xpcLogger().error("Expected reply to be a dictionary");
    system::fatalError("QNXPC/XPCDispatcher", 58, "Expected reply to be a dictionary");
  }
  // An empty handle leaves its key out, so a pair of two empty handles gives a reply with neither
  // key.
  if (output) reply.set("output", output);
  if (error) reply.set("error", error);
}

}  // namespace

void XPCDispatcher::store(const std::string& identifier, StoredHandler handler) {
  handlers_.withLock([&](auto& handlers) { handlers[identifier] = std::move(handler); });
}

std::optional<XPCDispatcher::StoredHandler> XPCDispatcher::lookup(const std::string& identifier) {
  return handlers_.withLock([&](auto& handlers) -> std::optional<StoredHandler> {
    auto found = handlers.find(identifier);
    if (found == handlers.end()) return std::nullopt;
    // Returns a copy, so the handler runs after the lock is released and may itself register
    // methods; replacing the entry meanwhile does not disturb the running call.
    return found->second;
  });
}

runtime::Async<bool> XPCDispatcher::handle(xpc::Object event) {
  if (!event.is(xpc::Type::dictionary)) co_return false;
  co_await dispatch(std::move(event));
  co_return true;
}

// The coroutine holds message by value, so it outlives the handler's suspension; the reply and the
// connection are made from it afterwards.
runtime::Async<void> XPCDispatcher::dispatch(xpc::Object message) {
  if (!message.is(xpc::Type::dictionary)) {
    xpcLogger().error("Expected message to be a dictionary");
    system::fatalError("QNXPC/XPCDispatcher", 42, "Expected message to be a dictionary");
  }
  xpc::Object method = message.get("method");
  xpc::Object input = message.get("input");
  if (!method) {
    xpcLogger().error("No method specified in message");
    co_return;
  }
  std::string identifier;
  try {
    identifier = XPCDecoder().decode<std::string>(method);
  } catch (const coding::DecodingError& error) {
    xpcLogger().error("Failed to decode operation: %@", error);
    co_return;
  }
  std::optional<StoredHandler> handler = lookup(identifier);
  if (!handler) {
    xpcLogger().error("No handler registered for method: %s", identifier);
    co_return;
  }
  ReplyValues values;
  std::optional<std::string> failure;
  try {
    values = co_await (*handler)(std::move(input));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an error that is no exception";
  }
  if (failure) {
    xpcLogger().error("Failed to handle message for method %s: %@", identifier, *failure);
    co_return;
  }
  if (!values) co_return;  // one-way
  xpc::Object reply = xpc::createReply(message);
  xpc::Connection connection = xpc::remoteConnection(message);
  if (!reply || !connection) {
    xpcLogger().error("Failed to create reply");
    co_return;
  }
  pack(values->first, values->second, reply);
  connection.send(reply);
}

}  // namespace quarn::qnxpc
