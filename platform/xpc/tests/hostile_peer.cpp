// A local program that tries to pass for signed code, one trick per role:
//   connect <mach-name>
//       waits for a line on standard input, then calls the service with the
//       library, as whatever executable it was started from.
//   fork-exec endpoint <signed-program>      (descriptor 3: an endpoint's rendezvous socket)
//   fork-exec mach <mach-name> <signed-program>
//       makes the connection (a socket pair it hands over, or a connect), forks,
//       and execs the signed program in the connecting process; the forked
//       child keeps the socket, prints "exec'd" once the parent runs the signed
//       program, then waits for the greeting and calls.
//   write-exec mach <mach-name> <signed-program>
//       connects, writes its call at once, then execs the signed program.
// The signed program is started with the argument "60" (a signed sleeper).
// Calls carry "op" = "intruder"; the test's server reports what it saw.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/xpc/connection.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/wire_format.h"

using namespace quarn::xpc;

namespace {

Object intruderCall() {
  auto message = Object::dictionary();
  message.set("op", Object::string("intruder"));
  return message;
}

int connectMach(const std::string& name) {
  auto path = machServiceSocketPath(name).string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited across the exec on purpose
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

void writeCall(int fd) {
  auto frame = wire::encodeFrame(wire::FrameKind::message, 1, intruderCall());
  if (!frame || io::writeFrame(fd, *frame) != 0) std::exit(2);
}

// Waits until `pid` runs `program` (bounded: the test kills us otherwise).
void awaitExec(pid_t pid, const std::string& program) {
  auto wanted = std::filesystem::canonical(program);
  for (;;) {
    std::error_code error;
    auto running = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && running == wanted) return;
    ::usleep(1000);
  }
}

// Waits for the server's first frame; true when it greeted.
bool awaitGreeting(int fd) {
  wire::FrameReader reader;
  std::optional<PeerCredentials> credentials;
  std::string problem;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, -1) != 1) return false;
    auto outcome = io::readSome(fd, reader, credentials, problem);
    if (outcome == io::ReadOutcome::wouldBlock) continue;
    if (outcome != io::ReadOutcome::progressed) return false;
    if (auto frame = reader.pop()) return frame->header.kind == static_cast<std::uint8_t>(wire::FrameKind::hello);
  }
}

[[noreturn]] void execSigned(const std::string& program) {
  execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
  std::perror("exec");
  std::exit(2);
}

int forkExec(int argc, char** argv) {
  std::string how = argv[2];
  std::string program = how == "endpoint" ? argv[3] : argv[4];
  int mine = -1, theirs = -1;
  if (how == "endpoint") {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 2;
    mine = pair[0];
    theirs = pair[1];
  } else if (argc >= 5) {
    mine = connectMach(argv[3]);
  } else {
    return 2;
  }
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child > 0) execSigned(program);
  awaitExec(parent, program);
  std::cout << "exec'd" << std::endl;
  if (theirs >= 0 && io::sendDescriptor(3, theirs) != 0) return 2;
  if (!awaitGreeting(mine)) return 1;
  writeCall(mine);
  char byte;
  while (::read(mine, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "connect" && argc == 3) {
    std::string line;
    std::getline(std::cin, line);
    auto connection = Connection::createMachService(argv[2]);
    connection.setEventHandler([](const Object&) {});
    connection.activate();
    auto reply = connection.sendWithReplySync(intruderCall());
    std::cout << (reply.is(Type::dictionary) ? "served" : "refused") << std::endl;
    connection.cancel();
    return 0;
  }
  if (role == "fork-exec" && argc >= 4) return forkExec(argc, argv);
  if (role == "write-exec" && argc == 5) {
    int fd = connectMach(argv[3]);
    writeCall(fd);
    execSigned(argv[4]);
  }
  std::fprintf(stderr, "usage: hostile_peer connect|fork-exec|write-exec ...\n");
  return 2;
}
