/*
 * Starts a server program on loopback together with a watchdog process, waits for its port, and
 * takes both down again. The server leads its own process group, so its pid doubles as the group
 * id that the signals and the watchdog use. ChildProcess carries the state between the calls:
 * startChild fills it, awaitListening polls it, and stopChild empties it.
 */
#include "tests/support/build_tree.h"
#include "tests/support/loopback_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace quarn::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. Closing the socket lets the server bind the port, so nothing reserves it after the
// return.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("test fixture: no free loopback port");
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A completed connect is the whole test; no data is sent.
bool loopbackAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// An empty argument list throws from at(0). The server goes first because the watchdog needs its
// pid.
ChildProcess startChild(const std::vector<std::string>& arguments, process::LaunchOptions server) {
  ChildProcess child;
  server.executable = arguments.at(0);
  server.arguments.assign(arguments.begin() + 1, arguments.end());
  server.standardInput = process::Stdio::null();
  server.newProcessGroup = true;
  child.server = process::Process::launch(std::move(server));

  process::LaunchOptions watchdog;
  watchdog.executable = quarn::testing::builtFile(QUARN_GROUP_WATCHDOG);
  watchdog.arguments = {std::to_string(child.server->pid())};
  watchdog.standardInput = process::Stdio::pipe();
  watchdog.standardOutput = process::Stdio::null();
  try {
    child.watchdog = process::Process::launch(std::move(watchdog));
  } catch (const process::LaunchError&) {
    ::kill(-child.server->pid(), SIGKILL);
    // A server without a watchdog could outlive the test, so its group is killed before the error
    // goes on.
    throw;
  }
  // This end must stay open for as long as the server should run: closing it, or the death of the
  // test process, gives the watchdog end of file.
  child.watchdogPipe = child.watchdog->takePipe(process::StandardStream::input);
  return child;
}

void awaitListening(ChildProcess& child, int port, const std::string& name,
                    const std::function<std::string()>& diagnostics, std::chrono::seconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    // Checked on every round, so a server that fails at start is reported at once with its log
    // instead of after the whole limit.
    if (child.server->termination()) {
      stopChild(child);
      throw std::runtime_error("test fixture: " + name + " exited at start:\n" + diagnostics());
    }
    if (loopbackAccepts(port)) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  throw std::runtime_error("test fixture: " + name + " did not accept connections in time:\n" + diagnostics());
}

// Does nothing on an empty or already stopped child, since each part is cleared once it is dealt
// with.
void stopChild(ChildProcess& child) {
  if (child.server) {
    const pid_t group = child.server->pid();
    ::kill(-group, SIGTERM);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(5);
    while (!child.server->termination()) {
      if (steady_clock::now() > deadline) {
        ::kill(-group, SIGKILL);
        // SIGKILL cannot be ignored, so this wait needs no limit of its own.
        child.server->waitBlocking();
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    ::kill(-group, SIGKILL);  // stragglers of the group
    child.server.reset();
  }
  if (child.watchdogPipe >= 0) {
    ::close(child.watchdogPipe);  // the watchdog wakes, finds the group gone, exits
    child.watchdogPipe = -1;
  }
  if (child.watchdog) {
    // The pipe has to be closed before this wait, or the watchdog would go on reading and the wait
    // would not end.
    child.watchdog->waitBlocking();
    child.watchdog.reset();
  }
}

}  // namespace quarn::testing
