#pragma once
// XPCListener: a listening connection (a Mach service or anonymous) that
// turns each peer connection into a new XPCSession for its session handler.
// XPCClient: opens client sessions to an XPC service of the calling bundle, a
// Mach service or an anonymous listener's endpoint.
//
// A peer code-signing requirement, where given, is checked on every peer with
// the real code-signing evaluator; a requirement text the platform refuses is
// a programming error that stops the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/dispatch/queue.h"
#include "platform/system/option_set.h"
#include "platform/xpc/connection.h"
#include "xpc/xpc_session.h"

namespace quarn::qnxpc {

// Option bits shared in layout by the listener and the client.
template <class Tag>
struct InitializationOptions : system::OptionSet<InitializationOptions<Tag>, std::uint64_t> {
  using system::OptionSet<InitializationOptions<Tag>, std::uint64_t>::OptionSet;

  static constexpr InitializationOptions none() { return InitializationOptions(std::uint64_t{0}); }
  static constexpr InitializationOptions inactive() { return InitializationOptions(std::uint64_t{1}); }
  static constexpr InitializationOptions all() { return InitializationOptions(std::uint64_t{1}); }
};

class XPCListener {
public:
  using Options = InitializationOptions<XPCListener>;
  using SessionHandler = std::function<void(std::shared_ptr<XPCSession>)>;

  // Prepares an inactive listening connection: sets the requirement and its
  // own serial queue "kx.quarn.queue.xpclistener" as target queue.
  XPCListener(xpc::Connection connection, Options options, std::optional<std::string> peerCodeSigningRequirements);
  ~XPCListener();
  XPCListener(const XPCListener&) = delete;
  XPCListener& operator=(const XPCListener&) = delete;

  static std::unique_ptr<XPCListener> anonymous(Options options, std::optional<std::string> requirement);
  static std::unique_ptr<XPCListener> machService(const std::string& name, Options options,
                                                  std::optional<std::string> requirement);

  // A new endpoint that reaches this listener (anonymous listeners only).
  xpc::Object endpoint() const;
  // Events that are not new connections never reach the handler. A session
  // the handler neither keeps nor activates is cancelled at once.
  void setSessionHandler(SessionHandler handler);
  void activate();
  // Cancels the listening connection on the listener's queue; the sessions
  // it produced live on.
  void cancel();

private:
  xpc::Connection connection_;
  dispatch::Queue queue_;
};

struct XPCClient {
  using Options = InitializationOptions<XPCClient>;

  struct XPCService {
    std::string name;
  };
  struct MachService {
    std::string name;
  };
  struct Anonymous {
    xpc::Object endpoint;
  };
  using Destination = std::variant<XPCService, MachService, Anonymous>;

  // A new session, active with the default event handler unless `options`
  // holds inactive (then the caller installs a handler and activates it).
  static std::shared_ptr<XPCSession> session(const Destination& destination,
                                             std::optional<std::string> peerCodeSigningRequirements,
                                             Options options = Options::none());
};

}  // namespace quarn::qnxpc
