// A job for the supervisor's tests. It takes its listening socket the way
// every job does (QUARN_XPC_LISTENER_FDS), notes each start, and answers each
// connection with one line "<pid> <tag>" before closing it.
//
//   launchd_test_job --service NAME [--starts FILE] [--tag TEXT] [--serve N]
//                    [--crash-first MARKER] [--crash] [--ignore-term]
//   launchd_test_job --as-user UID --request-load LABEL
//
// --serve N: exit with status 0 after N connections. --crash-first: abort
// when MARKER does not exist yet (creating it), so only the first start
// crashes. --crash: abort at every start. --ignore-term: ignore SIGTERM.
// The second form asks the supervisor to load a job as another user, and
// exits 0 when it did, 1 (with the reason on standard error) otherwise.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/launchd/launchd_error.h"
#include "platform/launchd/supervisor_control.h"
#include "platform/xpc/service_launcher.h"

namespace {

int requestLoadAs(uid_t user, const std::string& label) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return 5;
  try {
    quarn::launchd::requestJobLoad(label, std::chrono::seconds(30));
    return 0;
  } catch (const quarn::launchd::LaunchdError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string service, starts, tag = "-", crashFirst, loadLabel;
  long asUser = -1;
  long serve = -1;
  bool crash = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (option == "--service") service = value();
    else if (option == "--starts") starts = value();
    else if (option == "--tag") tag = value();
    else if (option == "--serve") serve = std::strtol(value().c_str(), nullptr, 10);
    else if (option == "--crash-first") crashFirst = value();
    else if (option == "--crash") crash = true;
    else if (option == "--ignore-term") std::signal(SIGTERM, SIG_IGN);
    else if (option == "--as-user") asUser = std::strtol(value().c_str(), nullptr, 10);
    else if (option == "--request-load") loadLabel = value();
    else return 2;
  }
  if (!loadLabel.empty()) return requestLoadAs(static_cast<uid_t>(asUser), loadLabel);
  auto pid = std::to_string(::getpid());
  if (!starts.empty()) {
    int fd = ::open(starts.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    auto line = pid + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
    ::close(fd);
  }
  if (crash) std::abort();
  if (!crashFirst.empty()) {
    int marker = ::open(crashFirst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (marker >= 0) std::abort();
  }
  auto listener = quarn::xpc::inheritedListenerFd(service);
  if (!listener) return 3;
  for (long served = 0; serve < 0 || served < serve; ++served) {
    int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      --served;
      continue;
    }
    auto answer = pid + " " + tag + "\n";
    [[maybe_unused]] auto sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
  return 0;
}
