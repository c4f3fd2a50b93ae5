// The peer processes of the conformance suite, one role per process:
//   server <mach-name>             a Mach-service listener
//   endpoint-server <relay-name>   an anonymous listener that hands its endpoint to a relay server
//   (started as an XPC service)    the same request handling on the inherited connection;
//                                  "start-state" answers how the process was started
// A server prints "ready" on standard output once it accepts peers. The
// requirement in QUARN_TEST_REQUIREMENT, when set, applies to its peers;
// QUARN_TEST_DESCRIPTOR_LIMIT, when set, is its RLIMIT_NOFILE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "platform/xpc/code_signing_evaluator.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/service_main.h"
#include "platform/xpc/shared_memory.h"
#include "platform/xpc/tests/identifier_evaluator.h"
#include "tests/support/peer_main.h"

using namespace quarn::xpc;

namespace {

// What the process was started with, recorded before it opens or changes
// anything: its descriptors and the SigBlk and SigIgn masks of /proc.
struct StartState {
  std::string descriptors;
  std::string blockedSignals;
  std::string ignoredSignals;
};
StartState startState;

void recordStartState() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      startState.descriptors += std::string(startState.descriptors.empty() ? "" : " ") + entry->d_name;
    }
    ::closedir(dir);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) startState.blockedSignals = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) startState.ignoredSignals = line.substr(line.find_first_not_of(" \t", 7));
  }
}

std::mutex stateMutex;
std::vector<Object> held;
Object storedEndpoint;

void reply(const Object& request, const Object& value) {
  auto answer = createReply(request);
  if (!answer) return;
  if (value) answer.set("value", value);
  remoteConnection(answer).send(answer);
}

// One peer's requests. `counted` belongs to the peer: one-way "count" messages.
void handle(const Object& message, int& counted) {
  auto op = message.getString("op");
  if (op == "echo") return reply(message, message.get("value"));
  if (op == "pid") return reply(message, Object::int64(::getpid()));
  if (op == "never") return;
  if (op == "start-state") {
    auto state = Object::dictionary();
    state.set("descriptors", Object::string(startState.descriptors));
    state.set("blocked", Object::string(startState.blockedSignals));
    state.set("ignored", Object::string(startState.ignoredSignals));
    return reply(message, state);
  }
  if (op == "count") {
    ++counted;
    return;
  }
  if (op == "get-count") return reply(message, Object::int64(counted));
  if (op == "hold") {
    // Answer a batch of `count` requests in reverse order of arrival.
    std::vector<Object> release;
    {
      std::lock_guard lock(stateMutex);
      held.push_back(message);
      if (held.size() < static_cast<std::size_t>(message.getInt64("count"))) return;
      release.assign(held.rbegin(), held.rend());
      held.clear();
    }
    for (auto& r : release) reply(r, r.get("value"));
    return;
  }
  if (op == "store") {
    std::lock_guard lock(stateMutex);
    storedEndpoint = message.get("value");
    return reply(message, Object::boolean(true));
  }
  if (op == "fetch") {
    std::lock_guard lock(stateMutex);
    return reply(message, storedEndpoint ? storedEndpoint : Object::null());
  }
  if (op == "shm") {
    // Check the sender's bytes, overwrite the region, report through the descriptor.
    auto region = MappedRegion::map(message.get("region"), MappedRegion::Access::readWrite);
    auto* bytes = region ? static_cast<unsigned char*>(region->address()) : nullptr;
    bool sawSenderBytes = bytes && bytes[0] == message.getInt64("expect") &&
                          bytes[region->length() - 1] == message.getInt64("expect");
    if (bytes) std::memset(bytes, static_cast<int>(message.getInt64("fill")), region->length());
    int fd = message.get("fd").duplicateFd();
    bool wrote = fd >= 0 && ::write(fd, "ok", 2) == 2;
    if (fd >= 0) ::close(fd);
    return reply(message, Object::boolean(sawSenderBytes && wrote));
  }
}

void serve(Connection peer) {
  auto counted = std::make_shared<int>(0);
  peer.setEventHandler([peer, counted](const Object& event) mutable {
    if (event.is(Type::dictionary)) handle(event, *counted);
    if (event == errorConnectionInvalid()) peer = Connection();
  });
  peer.activate();
}

Connection listen(Connection listener) {
  if (auto requirement = std::getenv("QUARN_TEST_REQUIREMENT"))
    if (listener.setPeerCodeSigningRequirement(requirement) != 0) std::exit(2);
  listener.setEventHandler([](const Object& event) {
    if (auto peer = Connection::from(event)) serve(peer);
  });
  listener.activate();
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  recordStartState();
  if (const char* evaluator = std::getenv("QUARN_TEST_EVALUATOR"); evaluator && std::string(evaluator) == "codesign")
    installCodeSigningEvaluator();
  else
    setPeerRequirementEvaluator(std::make_shared<testing::IdentifierEvaluator>());
  if (std::getenv(serviceFdVariable)) serviceMain(serve);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s server|endpoint-server <name>\n", argv[0]);
    return 64;
  }
  if (const char* limit = std::getenv("QUARN_TEST_DESCRIPTOR_LIMIT")) {
    rlimit descriptors{};
    descriptors.rlim_cur = descriptors.rlim_max = std::strtoul(limit, nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 3;
  }
  std::string role = argv[1];
  if (role == "server") {
    auto listener = listen(Connection::createMachService(argv[2], MachServiceRole::listener));
    quarn::testing::sayReadyAndServe();
  }
  if (role == "endpoint-server") {
    auto listener = listen(Connection::createAnonymousListener());
    auto relay = Connection::createMachService(argv[2]);
    relay.setEventHandler([](const Object&) {});
    relay.activate();
    auto store = Object::dictionary();
    store.set("op", Object::string("store"));
    store.set("value", listener.endpoint());
    if (!relay.sendWithReplySync(store).is(Type::dictionary)) return 1;
    relay.cancel();
    quarn::testing::sayReadyAndServe();
  }
  return 64;
}
