#pragma once
// The end of a test peer's main that serves through an XPCServer: activates
// it, says "ready" on standard output (see tests/support/peer_main.h) and
// serves on the main executor until the server ends. Returns main's status.

#include <memory>

#include "platform/runtime/main.h"
#include "tests/support/peer_main.h"
#include "xpc/xpc_server.h"

namespace quarn::qnxpc::testing {

inline int serveUntilEnded(std::shared_ptr<XPCServer> server) {
  server->activate();
  quarn::testing::sayReady();
  return runtime::runMain([server]() -> runtime::Async<int> {
    co_await server->attach();
    co_return 0;
  });
}

}  // namespace quarn::qnxpc::testing
