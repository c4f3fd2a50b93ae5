/*
 * Puts the daemon's server together and prepares the process for it. makeServer() gives each of
 * the two services its own dispatcher, connects both to one broker and returns the broker with the
 * server; raiseDescriptorLimit() works on the process alone and shares no state with it.
 */
#include "daemon/server.h"

#include <algorithm>

#include "catalogue/client_factories.h"
#include "catalogue/mount_methods.h"
#include "platform/xpc/mount_record.h"
#include "daemon/child_deadline.h"
#include "daemon/daemon_parameters.h"
#include "daemon/daemon_service.h"
#include "daemon/mount_service.h"
#include "xpc/xpc_session.h"

namespace quarn::daemon {

DaemonServer makeServer(ServerSettings settings) {
  auto daemonDispatcher = qnxpc::XPCDispatcher::make();
  auto mountDispatcher = qnxpc::XPCDispatcher::make();
  auto broker = ServerBroker::make(settings.timerExecutor);

  DaemonService::initialize(*daemonDispatcher, broker, *settings.clock);
  ChildDeadline::useClock(*settings.clock);
  MountService::Context context{broker, settings.clock, settings.daemonExecutable};
  // The context is captured by copy because the handler outlives this call; the clock inside is a
  // plain pointer, so the clock must live as long as the server.
  mountDispatcher->registerMethod(qnxpc::XPCMethod::Mount::descriptor(), [context](xpc::Object input) {
    auto session = qnxpc::XPCSession::currentSession();
    std::optional<std::uint32_t> userID;
    if (session) userID = session->userID();
    return MountService::handle(std::move(input), userID, context);
  });

  auto server = qnxpc::XPCServer::make({
      qnxpc::XPCServer::Service::launchService(std::string(qnxpc::XPCClients::daemonMachService),
                                               Parameters::peerCodeSigningRequirements(), daemonDispatcher),
      qnxpc::XPCServer::Service::launchService(xpc::MountRecord::serviceName, std::nullopt, mountDispatcher),
  });
  return DaemonServer{server, broker};
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A hard limit of 4096 gives 4096; an unlimited one, or one above 65536, gives 65536.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? daemonDescriptorLimit
                                                        : std::min(limit.rlim_max, daemonDescriptorLimit);
  // The soft limit is not lowered when it is already high enough.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quarn::daemon
