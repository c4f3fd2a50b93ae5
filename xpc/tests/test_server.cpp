// A launch service for the cross-process tests: serves the test methods and
// "version" on the Mach service named by its argument, then says "ready".
#include <cstdio>

#include "platform/runtime/main.h"
#include "xpc/tests/test_methods.h"
#include "xpc/xpc_server.h"

int main(int argc, char** argv) {
  using namespace quarn::qnxpc;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <mach-service-name>\n", argv[0]);
    return 64;
  }
  auto dispatcher = XPCDispatcher::make();
  testing::registerTestMethods(*dispatcher);
  auto server = XPCServer::make({XPCServer::Service::launchService(argv[1], std::nullopt, dispatcher)});
  server->activate();
  std::printf("ready\n");
  std::fflush(stdout);
  return quarn::runtime::runMain([server]() -> quarn::runtime::Async<int> {
    co_await server->attach();
    co_return 0;
  });
}
