#include "tests/support/loopback_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

bool loopbackAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

namespace {

// Waits for the end of the test process (end of file on the pipe), then
// kills the group. Holds no other descriptor, so it keeps nothing open.
[[noreturn]] void watchdogMain(int readEnd, pid_t group) {
  ::dup2(readEnd, 3);
  ::close_range(4, ~0U, 0);
  char byte;
  while (::read(3, &byte, 1) != 0 && errno == EINTR) {
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

}  // namespace

ChildProcess startChild(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ChildProcess child;
  child.pid = ::fork();
  if (child.pid < 0) throw std::runtime_error("test fixture: fork failed");
  if (child.pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(child.pid, child.pid);

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ::kill(-child.pid, SIGKILL);
    throw std::runtime_error("test fixture: pipe failed");
  }
  child.watchdog = ::fork();
  if (child.watchdog == 0) watchdogMain(pipeEnds[0], child.pid);
  ::close(pipeEnds[0]);
  child.watchdogPipe = pipeEnds[1];
  if (child.watchdog < 0) {
    ::kill(-child.pid, SIGKILL);
    throw std::runtime_error("test fixture: fork of the watchdog failed");
  }
  return child;
}

void awaitListening(ChildProcess& child, int port, const std::string& name,
                    const std::function<std::string()>& diagnostics, std::chrono::seconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.pid = -1;
      stopChild(child);
      throw std::runtime_error("test fixture: " + name + " exited at start:\n" + diagnostics());
    }
    if (loopbackAccepts(port)) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  throw std::runtime_error("test fixture: " + name + " did not accept connections in time:\n" + diagnostics());
}

void stopChild(ChildProcess& child) {
  if (child.pid > 0) {
    ::kill(-child.pid, SIGTERM);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(5);
    int status = 0;
    while (::waitpid(child.pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() > deadline) {
        ::kill(-child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    ::kill(-child.pid, SIGKILL);  // stragglers of the group
    child.pid = -1;
  }
  if (child.watchdogPipe >= 0) {
    ::close(child.watchdogPipe);  // the watchdog wakes, finds the group gone, exits
    child.watchdogPipe = -1;
  }
  if (child.watchdog > 0) {
    ::waitpid(child.watchdog, nullptr, 0);
    child.watchdog = -1;
  }
}

}  // namespace quarn::testing
