#pragma once
// Client sessions to the framework's three services. Each call opens a new,
// active session whose peer must be signed by the maker's team with the
// service's own identifier; nothing is cached.

#include <memory>
#include <string>
#include <string_view>

#include "xpc/xpc_listener.h"
#include "xpc/xpc_session.h"

namespace quarn::qnxpc::XPCClients {

inline constexpr std::string_view teamIdentifier = "Q8V2LZ7HKN";
inline constexpr std::string_view daemonMachService = "Q8V2LZ7HKN.kx.quarn.app.launchservice.daemon.xpc";
inline constexpr std::string_view daemonIdentifier = "kx.quarn.app.launchservice.daemon";
inline constexpr std::string_view installerService = "kx.quarn.app.xpcservice.installer";
inline constexpr std::string_view loggerService = "kx.quarn.app.xpcservice.logger";

// anchor apple generic and certificate leaf[subject.OU] = "<team>" and identifier "<identifier>"
std::string peerRequirement(std::string_view identifier);

std::shared_ptr<XPCSession> daemon();
std::shared_ptr<XPCSession> installer();
std::shared_ptr<XPCSession> logger();

}  // namespace quarn::qnxpc::XPCClients
