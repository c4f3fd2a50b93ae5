#pragma once
// The daemon service's methods besides "version": "server/discover",
// "device/open" and "device/deactivate" for the file-system module, the
// kernel-extension methods for the host application. A code signature cannot prove on its own
// who runs a process, so the module's rights are also bound to the peer's
// user ID: a discovery meets only an advertisement of its own user's volume,
// and an opening or a deactivation acts only on its own user's device (root
// on any).

#include <memory>

#include "daemon/server_broker.h"
#include "platform/time/clock.h"
#include "xpc/xpc_dispatcher.h"

namespace quarn::daemon::DaemonService {

// Registers the six handlers, from system version 15.4 on.
void initialize(qnxpc::XPCDispatcher& dispatcher, std::shared_ptr<ServerBroker> broker, const time::Clock& clock);

}  // namespace quarn::daemon::DaemonService
