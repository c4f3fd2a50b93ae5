// The daemon program itself, started as a supervisor starts it (its
// listening sockets inherited): both services answer "version" with 11; the
// daemon service serves only peers signed for the framework's own
// identities, the mount service everybody.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalogue/client_factories.h"
#include "platform/xpc/mount_record.h"
#include "daemon/server.h"
#include "daemon/tests/daemon_fixture.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/service_launcher.h"
#include "tests/support/temporary_directory.h"

namespace quarn::daemon {
namespace {

namespace fs = std::filesystem;

// The service's listening socket, bound as the supervisor binds it (in place
// of one an earlier test of this process left at the same path).
system::UniqueFd listeningSocket(const std::string& service) {
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value. On
  // failure the invalid descriptor goes back to the caller.
  auto fd = xpc::bindMachServiceListener(service);
  EXPECT_TRUE(fd) << xpc::machServiceSocketPath(service) << ": " << std::strerror(errno);
  return fd;
}

// Starts the daemon as a separate process for each test and talks to it through copies of a small
// client program. SetUp binds both sockets and hands them to the daemon, client() makes a copy
// with a chosen signature, and call() runs it and returns the line it printed. What a peer may do
// is therefore judged from outside, by the answer it receives.
class DaemonPeers : public testing::DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    const std::string daemonService(qnxpc::XPCClients::daemonMachService);
    // Both sockets are listening before the daemon starts, so a client that connects early waits
    // in the queue and no test has to ask whether the daemon is ready.
    auto daemonSocket = listeningSocket(daemonService);
    auto mountSocket = listeningSocket(xpc::MountRecord::serviceName);
    process::LaunchOptions options;
    options.executable = testing::daemonProgram().string();
    // The descriptors appear as 3 and 4 in the child, and the variable below must name the same
    // numbers for the same services. This process's own copies close when SetUp returns.
    options.inheritedFds = {{daemonSocket.get(), 3}, {mountSocket.get(), 4}};
    options.environment = std::vector<std::string>{
        "QUARN_SYSTEM_ROOT=" + root().string(),
        fmt::format("{}={}=3,{}=4", xpc::listenerFdsVariable, daemonService, xpc::MountRecord::serviceName)};
    daemon_ = process::Process::launch(options);
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->sendSignal(SIGKILL);
      // The process must be gone before its sockets and its root folder are removed.
      daemon_->waitBlocking();
    }
    // As the supervisor does when its job goes.
    for (const auto& service :
         {std::string(qnxpc::XPCClients::daemonMachService), std::string(xpc::MountRecord::serviceName)})
      ::unlink(xpc::machServiceSocketPath(service).c_str());
    DaemonFixture::TearDown();
  }

  // A copy of the client program, signed as given (unsigned without an identifier).
  fs::path client(const std::string& name, const std::optional<std::string>& identifier, const std::string& signingTeam) {
    fs::path copy = clients_.path() / name;
    fs::copy_file(testing::daemonClientProgram(), copy);
    // Without an identifier the copy stays as it was built and serves as the unsigned peer.
    if (identifier) sign(copy, *identifier, signingTeam);
    return copy;
  }
  std::string call(const fs::path& program, const std::string& service, const std::string& method) {
    process::LaunchOptions options;
    options.executable = program.string();
    options.arguments = {service, method};
    options.standardOutput = process::Stdio::capture();
    auto outcome = runtime::blockingWait(process::run(options));
    // Trailing newlines are cut so that an answer can be compared as a whole.
    std::string line = outcome.output;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  std::shared_ptr<process::Process> daemon_;
  quarn::testing::TemporaryDirectory clients_{"quarn-daemon-clients"};
};

TEST_F(DaemonPeers, BothServicesAnswerVersionAndOnlyTheFrameworksOwnPeersReachTheDaemonService) {
  const std::string daemonService(qnxpc::XPCClients::daemonMachService);
  const fs::path app = client("app", "kx.quarn.app", testing::team);
  const fs::path installer = client("installer", "kx.quarn.app.xpcservice.installer", testing::team);
  // The next three clients each miss one thing the host application has: the known identifier, the
  // right team, or a signature at all. The other team's copy even keeps the application's
  // identifier, so the name alone must not be enough.
  const fs::path otherIdentity = client("other-identity", "kx.quarn.app.other", testing::team);
  const fs::path otherTeam = client("other-team", "kx.quarn.app", "TEAMOTHER");
  const fs::path unsignedClient = client("unsigned", std::nullopt, "");
  // `expected` is read in three ways: empty means that the answer must contain "notLoaded",
  // "refused" is matched as a beginning, and anything else must be the exact line.
  struct Case {
    const char* what;
    fs::path program;
    std::string service;
    std::string method;
    std::string expected;
  };
  // The reply as the client prints it, with the version 11 as output. Both services must give this
  // same line.
  const std::string version = R"(reply {"output": 11})";
  const Case cases[] = {
      {"host application, daemon service", app, daemonService, "version", version},
      {"host application, mount service", app, xpc::MountRecord::serviceName, "version", version},
      {"installer, kernel-extension state", installer, daemonService, "kernel-extension/check", ""},
      {"another identity, daemon service", otherIdentity, daemonService, "kernel-extension/check", "refused"},
      {"another team, daemon service", otherTeam, daemonService, "version", "refused"},
      {"unsigned, daemon service", unsignedClient, daemonService, "version", "refused"},
      {"another identity, mount service", otherIdentity, xpc::MountRecord::serviceName, "version", version},
      {"unsigned, mount service", unsignedClient, xpc::MountRecord::serviceName, "version", version},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    std::string answer = call(entry.program, entry.service, entry.method);
    // The installer's request passes the peer check and reaches the kernel-extension code, whose
    // answer proves it; the other identity sends the same request and is refused.
    if (entry.expected.empty()) {
      EXPECT_NE(answer.find("notLoaded"), std::string::npos) << answer;
    } else if (entry.expected == "refused") {
      EXPECT_EQ(answer.rfind("refused", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, entry.expected);
    }
  }
}

}  // namespace
}  // namespace quarn::daemon
