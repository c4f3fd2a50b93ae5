// A client of the daemon's services for tests that need a caller with a
// code signature (or a user) of its own. One call, its answer on standard
// output as one line:
//
//   qn_daemon_test_client <service> version|kernel-extension/check
//   qn_daemon_test_client <service> device/deactivate <bsdName>
//   qn_daemon_test_client <service> server/discover <uuid>
//
// "reply <description>", "refused <connection error>" or "no reply" (nothing
// within 20 seconds).

#include <chrono>
#include <iostream>
#include <string>

#include "platform/runtime/main.h"
#include "platform/time/clock.h"
#include "xpc/xpc_listener.h"

int main(int argc, char** argv) {
  using namespace quarn;
  if (argc < 3) {
    std::cerr << "usage: qn_daemon_test_client <service> <method> [argument]\n";
    return 2;
  }
  const std::string service = argv[1], method = argv[2];
  xpc::Object message = xpc::Object::dictionary();
  message.set("method", xpc::Object::string(method));
  if (argc > 3) {
    xpc::Object input = xpc::Object::dictionary();
    input.set(method == "server/discover" ? "identifier" : "bsdName", xpc::Object::string(argv[3]));
    message.set("input", input);
  }
  std::string line = runtime::blockingWait([&]() -> runtime::Async<std::string> {
    auto session = qnxpc::XPCClient::session(qnxpc::XPCClient::MachService{service}, std::nullopt);
    const auto& clock = time::continuousClock();
    auto call = session->sendWithReply(message, clock.now() + std::chrono::seconds(20), std::nullopt, clock);
    try {
      xpc::Object reply = co_await std::move(call);
      if (reply.is(xpc::Type::error)) co_return "refused " + std::string(reply.errorDescription());
      co_return "reply " + reply.description();
    } catch (const std::exception&) {
      co_return std::string("no reply");
    }
  });
  std::cout << line << std::endl;
  return 0;
}
