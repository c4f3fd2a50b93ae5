#pragma once
// XPCServer serves listeners the program creates (Mach services, anonymous
// listeners); XPCService serves the one connection of an XPC-service process.
// Both keep each peer's session while it is connected and pass every event of
// it to the service's handler (a dispatcher's handle), each in a task of its
// own with XPCSession::currentSession (and, on a server,
// XPCServer::currentServer) bound. A launch service also answers "version"
// with the program's CFBundleVersion.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/protected.h"
#include "platform/runtime/async.h"
#include "platform/runtime/continuation.h"
#include "xpc/xpc_dispatcher.h"
#include "xpc/xpc_listener.h"
#include "xpc/xpc_session.h"

namespace quarn::qnxpc {

using EventHandlerFunction = std::function<runtime::Async<bool>(xpc::Object event)>;

class XPCServer : public std::enable_shared_from_this<XPCServer> {
public:
  struct Service {
    std::shared_ptr<XPCListener> listener;
    EventHandlerFunction handler;

    static Service anonymous(std::optional<std::string> peerCodeSigningRequirements,
                             std::shared_ptr<XPCDispatcher> dispatcher);
    static Service machService(const std::string& name, std::optional<std::string> peerCodeSigningRequirements,
                               std::shared_ptr<XPCDispatcher> dispatcher);
    // machService, after registering "version" on the dispatcher.
    static Service launchService(const std::string& name, std::optional<std::string> peerCodeSigningRequirements,
                                 std::shared_ptr<XPCDispatcher> dispatcher);

    xpc::Object endpoint() const { return listener->endpoint(); }
  };

  static std::shared_ptr<XPCServer> make(std::vector<Service> services);
  XPCServer(const XPCServer&) = delete;
  XPCServer& operator=(const XPCServer&) = delete;

  // Starts every service. Called once.
  void activate();
  // Returns when the server is cancelled (at once if it already is).
  runtime::Async<void> attach();
  // Cancels the listeners and every session and releases attach(); a peer
  // still being accepted then is dropped, never served.
  void cancel();
  // Activates and serves the main queue on the calling (main) thread; never returns.
  [[noreturn]] void run();

  static std::shared_ptr<XPCServer> currentServer();

  // The sessions currently served.
  std::size_t sessionCount();
  bool serves(const std::shared_ptr<XPCSession>& session);

private:
  explicit XPCServer(std::vector<Service> services);
  void initialize(const std::shared_ptr<XPCSession>& session, std::size_t serviceIndex);
  static runtime::Async<void> serveEvent(std::shared_ptr<XPCServer> server, std::weak_ptr<XPCSession> session,
                                         EventHandlerFunction handler, xpc::Object event);

  struct State {
    bool cancelled = false;
    std::unordered_set<std::shared_ptr<XPCSession>, XPCSession::Hash, XPCSession::Equal> sessions;
    std::vector<runtime::Continuation<void>> attached;
  };

  std::vector<Service> services_;
  foundation::Protected<State> state_{State{}};
};

// The XPC-service side: one process per client, entered from main().
struct XPCService {
  [[noreturn]] static void run(EventHandlerFunction handler);
  [[noreturn]] static void run(std::shared_ptr<XPCDispatcher> dispatcher);

  // The sessions currently served.
  static std::size_t sessionCount();
};

// The "version" answer: CFBundleVersion of the main bundle, a whole base-10
// number with an optional sign and nothing else, within the 64-bit range.
std::optional<std::int64_t> parseBundleVersion(std::string_view text);

}  // namespace quarn::qnxpc
