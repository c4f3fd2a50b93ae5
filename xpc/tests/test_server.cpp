// A launch service for the cross-process tests: serves the test methods and
// "version" on the Mach service named by its argument, then says "ready".

#include "xpc/tests/server_peer.h"
#include "xpc/tests/test_methods.h"
#include "xpc/xpc_server.h"

int main(int argc, char** argv) {
  using namespace quarn::qnxpc;
  const char* service = quarn::testing::peerArgument(argc, argv, "mach-service-name");
  if (!service) return quarn::testing::peerUsageStatus;
  auto dispatcher = XPCDispatcher::make();
  testing::registerTestMethods(*dispatcher);
  auto server = XPCServer::make({XPCServer::Service::launchService(service, std::nullopt, dispatcher)});
  return testing::serveUntilEnded(server);
}
