// A stand-in for the mount daemon's launch service that answers "version"
// as the test asks: a number ("10", "11", "12"), "failure" (the method's
// failure), or "silent" (no answer at all). Says "ready" once it serves.
#include <cstdio>
#include <string>

#include "catalogue/client_factories.h"
#include "xpc/tests/server_peer.h"
#include "xpc/xpc_server.h"

int main(int argc, char** argv) {
  using namespace quarn;
  using namespace quarn::qnxpc;
  if (argc != 2) return 64;
  const std::string mode = argv[1];
  auto dispatcher = XPCDispatcher::make();
  if (mode == "failure") {
    dispatcher->registerMethod(XPCMethod::Version::descriptor(),
                               []() -> runtime::Async<Outcome<std::int64_t, XPCMethod::Version::Failure>> {
                                 co_return tl::unexpected<XPCMethod::Version::Failure>(
                                     XPCMethod::Version::bundleVersionLookupFailed{});
                               });
  } else if (mode != "silent") {
    const std::int64_t version = std::stoll(mode);
    dispatcher->registerMethod(XPCMethod::Version::descriptor(),
                               [version]() -> runtime::Async<Outcome<std::int64_t, XPCMethod::Version::Failure>> {
                                 co_return version;
                               });
  }
  auto server = XPCServer::make(
      {XPCServer::Service::machService(std::string(XPCClients::daemonMachService), std::nullopt, dispatcher)});
  return qnxpc::testing::serveUntilEnded(server);
}
