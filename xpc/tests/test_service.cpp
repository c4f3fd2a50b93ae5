// An XPC service for the cross-process tests: serves the test methods on the
// connection of the client that started it.
#include "xpc/tests/test_methods.h"
#include "xpc/xpc_server.h"

int main() {
  using namespace quarn::qnxpc;
  auto dispatcher = XPCDispatcher::make();
  testing::registerTestMethods(*dispatcher);
  XPCService::run(dispatcher);
}
