#pragma once
// The parts of a test peer's main that every peer has. A peer serves what its
// test names on the command line, dies with the test process that started
// it, and says "ready" on standard output once it serves (ReadyProcess waits
// for that line); the test kills it when done. Users link quarn_xpc.
//
//   int main(int argc, char** argv) {
//     const char* service = testing::peerArgument(argc, argv, "service name");
//     if (!service) return testing::peerUsageStatus;
//     ... listen on `service` ...
//     testing::sayReadyAndServe();
//   }

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include "platform/xpc/connection.h"

namespace quarn::testing {

inline constexpr int peerUsageStatus = 64;

// The peer's only argument, after arranging to be killed when the process
// that started it ends; null, with the usage on standard error, when the
// peer was not given exactly one (`what` names it in the usage).
inline const char* peerArgument(int argc, char** argv, const char* what) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <%s>\n", argv[0], what);
    return nullptr;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return argv[1];
}

// Listens on the Mach service `name` and hands every dictionary a client
// sends to `onMessage`, with that client's connection to answer on. Other
// events are dropped. The listener serves until it is cancelled.
inline xpc::Connection listenForClients(const char* name,
                                        std::function<void(xpc::Connection& client, const xpc::Object& message)> onMessage) {
  auto service = xpc::Connection::createMachService(name, xpc::MachServiceRole::listener);
  service.setEventHandler([onMessage = std::move(onMessage)](const xpc::Object& event) {
    auto client = xpc::Connection::from(event);
    if (!client) return;
    client.setEventHandler([client, onMessage](const xpc::Object& message) mutable {
      if (message.is(xpc::Type::dictionary)) onMessage(client, message);
    });
    client.activate();
  });
  service.activate();
  return service;
}

inline void sayReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Says "ready" and leaves the serving to the peer's connections' own
// threads until the peer is killed.
[[noreturn]] inline void sayReadyAndServe() {
  sayReady();
  for (;;) ::pause();
}

}  // namespace quarn::testing
