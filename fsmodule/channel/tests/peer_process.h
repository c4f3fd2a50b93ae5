#pragma once
// Starts the scripted FUSE peer, waits until its service is bound and
// fetches the endpoint of its listener, as the daemon hands it out.

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/xpc/connection.h"
#include "tests/support/ready_process.h"

namespace quarn::channel::testing {

class PeerProcess {
public:
  explicit PeerProcess(const std::string& executable)
      : service_("kx.quarn.test.fuse-peer." + std::to_string(::getpid()) + "." + std::to_string(counter()++)),
        process_(quarn::testing::ReadyProcess::Options{{executable, service_}, std::nullopt, -1}) {
    if (!process_.started()) throw std::runtime_error("cannot start the FUSE peer: " + process_.launchError());
    if (!process_.ready()) throw std::runtime_error("the FUSE peer did not start");
  }

  // The endpoint of the peer's anonymous listener.
  xpc::Object endpoint() const {
    auto client = xpc::Connection::createMachService(service_);
    client.setEventHandler([](const xpc::Object&) {});
    client.activate();
    auto request = xpc::Object::dictionary();
    request.set("endpoint?", xpc::Object::boolean(true));
    auto reply = client.sendWithReplySync(request);
    client.cancel();
    return reply.get("endpoint");
  }

  void kill() { process_.kill(); }
  pid_t pid() const { return process_.pid(); }

private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  std::string service_;
  quarn::testing::ReadyProcess process_;
};

}  // namespace quarn::channel::testing
