// quarn-launchd as staged, on a temporary copy of the staged root, with real
// jobs (launchd_test_job) and real clients: socket activation, restarts, a
// crashing job, a flood of connections, loads through the control socket and
// a clean stop on SIGTERM.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/launchd/job_blessing.h"
#include "platform/launchd/launchd_error.h"
#include "platform/launchd/supervisor_control.h"
#include "platform/launchd/tests/test_job.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/service_launcher.h"
#include "tests/support/staged_root.h"
#include "tests/support/supervisor_process.h"

namespace quarn::launchd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto patience = testing::SupervisorProcess::patience;

// A client connected to a Mach service; answer() is the job's line.
class Client {
public:
  // The connection is made on construction and lasts as long as the object, so a Client kept in a
  // variable goes on waiting while a temporary one hangs up at the end of its statement. When
  // nothing serves the name, connected() is false.
  explicit Client(const std::string& service) : fd_(xpc::connectMachService(service)) {}
  bool connected() const { return bool(fd_); }
  // Reads what the job sends until it closes the connection or the deadline passes, then drops the
  // newline. A connection closed without a line gives an empty string, which the tests use as the
  // sign of no answer.
  std::string answer() {
    std::string text;
    testing::readInto(fd_.get(), text, "", Clock::now() + patience);
    return text.substr(0, text.find('\n'));
  }

private:
  system::UniqueFd fd_;
};

// "1234 v1" gives "1234". An empty answer gives an empty pid, so tests check the answer before
// they compare pids.
std::string pidOf(const std::string& answer) { return answer.substr(0, answer.find(' ')); }

// A process that has ended but was not yet waited for keeps its /proc entry, so true means that it
// has also been reaped. An empty pid names /proc/ itself and gives false.
bool processGone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

// Each test works on a staged root of its own, with the test job installed as a program but no
// list for it. A test writes its lists with installJob, starts the supervisor and then connects as
// a client would.
class SupervisorTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::make_unique<testing::StagedRootCopy>();
    // Affects this process: service sockets and the control socket are then looked up in the copy.
    // The supervisor is a separate process and is given the same path in startSupervisor.
    system::setSystemRootForTesting(root_->path());
    fs::create_directories(path("usr/libexec"));
    fs::copy_file(testJobProgram(), path("usr/libexec/launchd_test_job"));
  }
  void TearDown() override {
    // The supervisor goes first, while its root still exists and is still the one this process
    // looks at.
    supervisor_.reset();
    system::setSystemRootForTesting(std::nullopt);
  }

  fs::path path(const std::string& relative) const { return root_->path() / relative; }

  // Installs Library/LaunchDaemons/<label>.plist running the test job.
  void installJob(const std::string& label, const std::string& service, const std::vector<std::string>& arguments,
                  const std::string& keys = "<key>ThrottleInterval</key><integer>0</integer>") {
    // There is no Program key, so the first argument, a full path, doubles as the program. A
    // caller that passes its own keys replaces the default ThrottleInterval of 0 altogether.
    std::string argv = "<string>/usr/libexec/launchd_test_job</string><string>--service</string><string>" + service +
                       "</string><string>--starts</string><string>" + starts().string() + "</string>";
    for (const auto& argument : arguments) argv += "<string>" + argument + "</string>";
    auto list = path("Library/LaunchDaemons") / (label + ".plist");
    // Opening the file truncates it, so a second call with the same label replaces the definition,
    // as an installer would.
    std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        << "<key>Label</key><string>" << label << "</string>"
                        << "<key>ProgramArguments</key><array>" << argv << "</array>"
                        << "<key>MachServices</key><dict><key>" << service << "</key><true/></dict>" << keys
                        << "</dict></plist>\n";
    // Set explicitly because a list that the group or others may write is refused.
    fs::permissions(list, fs::perms(0644));
  }

  // A second call builds the new process before it lets go of the old one, and a second supervisor
  // on the same root refuses to start. A test that calls this twice therefore has to stop the
  // first one itself.
  testing::SupervisorProcess& startSupervisor() {
    supervisor_ = std::make_unique<testing::SupervisorProcess>(root_->path());
    EXPECT_TRUE(supervisor_->ready());
    return *supervisor_;
  }

  fs::path starts() const { return root_->path() / "starts"; }
  // The job appends its pid before it crashes or takes its socket, so the number of lines is the
  // number of starts, crashed ones included. Without a file the loop does not run and the list is
  // empty, meaning no start so far.
  std::vector<std::string> startedPids() const {
    std::vector<std::string> pids;
    std::ifstream in(starts());
    for (std::string line; std::getline(in, line);) pids.push_back(line);
    return pids;
  }

  // Declared before supervisor_ so that it is destroyed after it, and the folder outlives the
  // process that uses it.
  std::unique_ptr<testing::StagedRootCopy> root_;
  std::unique_ptr<testing::SupervisorProcess> supervisor_;
};

constexpr const char* service = "kx.quarn.tests.job.xpc";

TEST_F(SupervisorTest, StartsAJobOnItsFirstConnectionAndHandsItTheListeningSocket) {
  installJob("kx.quarn.tests.job", service, {});
  startSupervisor();
  // The socket is there before any job runs, which shows that the supervisor binds it and not the
  // job.
  EXPECT_TRUE(fs::exists(xpc::machServiceSocketPath(service)));
  EXPECT_TRUE(startedPids().empty()) << "the job ran before anyone connected";

  auto first = Client(service).answer();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(startedPids(), std::vector<std::string>{pidOf(first)});
  // The running job accepts the next connections itself.
  EXPECT_EQ(Client(service).answer(), first);
  EXPECT_EQ(startedPids().size(), 1u);
  EXPECT_TRUE(supervisor_->logged("Started job kx.quarn.tests.job (pid " + pidOf(first) + ") for a connection on " +
                                  service));
}

TEST_F(SupervisorTest, RestartsAJobOnTheNextConnectionAfterItExits) {
  // With --serve 1 the job exits by itself after the first answer.
  installJob("kx.quarn.tests.job", service, {"--serve", "1"});
  startSupervisor();
  auto first = Client(service).answer();
  ASSERT_FALSE(first.empty());
  // Once this is logged the first instance is known to be gone, so the count below shows that an
  // exit alone starts nothing.
  ASSERT_TRUE(supervisor_->logged("Job kx.quarn.tests.job (pid " + pidOf(first) + ") exited with status 0"));
  EXPECT_EQ(startedPids().size(), 1u) << "restarted before a connection asked for it";
  auto second = Client(service).answer();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(pidOf(second), pidOf(first));
  EXPECT_EQ(startedPids().size(), 2u);
}

TEST_F(SupervisorTest, AJobThatCrashesIsStartedAgainForTheConnectionThatWaits) {
  // The first start creates the marker file and aborts; the second finds it there and serves. The
  // client connects once, and its connection has to survive the crash because the job had not
  // accepted it yet.
  installJob("kx.quarn.tests.job", service, {"--crash-first", path("crashed").string()});
  startSupervisor();
  auto answer = Client(service).answer();
  ASSERT_FALSE(answer.empty()) << supervisor_->log();
  auto pids = startedPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids[1], pidOf(answer));
  // Signal 6 is SIGABRT, raised by the job's call to abort.
  EXPECT_TRUE(supervisor_->logged("Job kx.quarn.tests.job (pid " + pids[0] + ") was killed by signal 6"));
}

TEST_F(SupervisorTest, AJobThatCrashesAtEveryStartIsThrottledNotSpun) {
  // An hour is far longer than the test runs, so any second start would break the throttle.
  installJob("kx.quarn.tests.job", service, {"--crash"}, "<key>ThrottleInterval</key><integer>3600</integer>");
  startSupervisor();
  Client waiting(service);
  ASSERT_TRUE(supervisor_->logged("it starts again no sooner than that"));
  // A further connection must not get round the interval. It still succeeds, because the listening
  // socket stays open while the job is held back.
  Client another(service);
  ASSERT_TRUE(another.connected());
  auto end = supervisor_->stop(SIGTERM);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->succeeded());
  // Counted after the supervisor has ended, when no late start can be missed.
  EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(SupervisorTest, AJobThatCannotBeStartedHasItsWaitingClientsClosed) {
  installJob("kx.quarn.tests.job", service, {});
  // The program goes away after the job was loaded.
  auto& supervisor = startSupervisor();
  // Removed after the supervisor is ready, so the list passed its checks and the failure comes
  // when the job is started.
  fs::remove(path("usr/libexec/launchd_test_job"));
  Client client(service);
  EXPECT_EQ(client.answer(), "");
  EXPECT_TRUE(supervisor.logged("Failed to start job kx.quarn.tests.job"));
  // An answer that ran out of time would be empty too; this line shows that the supervisor closed
  // the connection.
  EXPECT_TRUE(supervisor.logged("Closed 1 connection(s) waiting for job kx.quarn.tests.job"));
}

TEST_F(SupervisorTest, AFloodOfConnectionsStartsTheJobOnceAndEachIsServed) {
  installJob("kx.quarn.tests.job", service, {});
  startSupervisor();
  constexpr int clients = 300;
  std::vector<std::unique_ptr<Client>> waiting;
  // The 300 clients are all connected before the first answer is read. Every third round adds one
  // that leaves at once, which makes 100 of them.
  for (int i = 0; i < clients; ++i) {
    waiting.push_back(std::make_unique<Client>(service));
    ASSERT_TRUE(waiting.back()->connected()) << i;
    // Clients that give up at once must not cost the others their answer.
    if (i % 3 == 0) Client gone(service);
  }
  std::set<std::string> servedBy;
  for (auto& client : waiting) servedBy.insert(pidOf(client->answer()));
  // A client without an answer would add an empty pid as a second element. If none got an answer
  // the set would hold just that empty one, which the next check catches.
  EXPECT_EQ(servedBy.size(), 1u);
  EXPECT_FALSE(servedBy.begin()->empty());
  EXPECT_EQ(startedPids().size(), 1u);
}

TEST_F(SupervisorTest, SigtermEndsTheJobsAndRemovesTheSockets) {
  struct Case {
    std::vector<std::string> arguments;
    std::string keys;
    std::string logged;
  } cases[] = {
      {{}, "", "Stopping job kx.quarn.tests.job (pid "},
      // A job that ignores SIGTERM gets SIGKILL once its exit timeout passed.
      {{"--ignore-term"}, "<key>ExitTimeOut</key><integer>1</integer>",
       "did not end in 1 s after SIGTERM; killing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // The second round overwrites the list of the first and starts a new supervisor on the same
    // root; the first has ended by then.
    installJob("kx.quarn.tests.job", service, c.arguments, c.keys);
    startSupervisor();
    // The connection is what starts the job. Without it there would be no process to end and
    // neither message would be logged.
    auto pid = pidOf(Client(service).answer());
    ASSERT_FALSE(pid.empty());
    // A service of the supervisor itself, not of a job; its socket has to go as well.
    const auto blessing = xpc::machServiceSocketPath(std::string(jobBlessingService));
    EXPECT_TRUE(fs::exists(blessing));
    auto end = supervisor_->stop(SIGTERM);
    ASSERT_TRUE(end);
    // Having to kill a job that ignores SIGTERM still counts as a clean stop.
    EXPECT_TRUE(end->succeeded());
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(fs::exists(xpc::machServiceSocketPath(service)));
    EXPECT_FALSE(fs::exists(system::systemPath(system::SystemPath::launchdControlSocket)));
    EXPECT_FALSE(fs::exists(blessing));
    EXPECT_THAT(supervisor_->log(), HasSubstr(c.logged));
    EXPECT_THAT(supervisor_->log(), HasSubstr("Stopped"));
  }
}

TEST_F(SupervisorTest, SigintStopsAnIdleSupervisor) {
  installJob("kx.quarn.tests.job", service, {});
  startSupervisor();
  auto end = supervisor_->stop(SIGINT);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->succeeded());
  EXPECT_TRUE(startedPids().empty());
}

TEST_F(SupervisorTest, APrivilegedHelperRunsUnderTheJobListItCarries) {
  // Copied in before the start, so that the supervisor finds the helper when it reads the
  // installed jobs. Service name and tag both come from the list inside the program.
  fs::copy_file(testJobProgram(), path("Library/PrivilegedHelperTools/kx.quarn.tests.helper"));
  startSupervisor();
  auto answer = Client("kx.quarn.tests.helper.xpc").answer();
  EXPECT_THAT(answer, ::testing::EndsWith(" helper"));
}

TEST_F(SupervisorTest, ASecondSupervisorOnTheSameRootRefusesToStart) {
  installJob("kx.quarn.tests.job", service, {});
  startSupervisor();
  // Kept in a local variable, because startSupervisor would replace the first one, which must stay
  // running.
  testing::SupervisorProcess second(root_->path());
  EXPECT_FALSE(second.ready());
  EXPECT_TRUE(second.logged("another quarn-launchd serves"));
  // The first one still serves.
  EXPECT_FALSE(Client(service).answer().empty());
}

TEST_F(SupervisorTest, ALoadRequestBindsANewJobAndReplacesARunningOne) {
  startSupervisor();
  EXPECT_FALSE(Client(service).connected());
  installJob("kx.quarn.tests.job", service, {"--tag", "v1"});
  // Returns once the load is answered, so the client below can connect without waiting for the
  // socket to appear.
  requestJobLoad("kx.quarn.tests.job");
  auto first = Client(service).answer();
  EXPECT_THAT(first, ::testing::EndsWith(" v1"));

  // The installer replaced the job: the running instance ends before the
  // load is answered, and the next connection runs the new definition.
  installJob("kx.quarn.tests.job", service, {"--tag", "v2"});
  requestJobLoad("kx.quarn.tests.job");
  // Checked without any wait: the old process must already be gone when the request returns.
  EXPECT_TRUE(processGone(pidOf(first)));
  auto second = Client(service).answer();
  EXPECT_THAT(second, ::testing::EndsWith(" v2"));

  // A replacement that moves the job to another service frees the old one.
  installJob("kx.quarn.tests.job", "kx.quarn.tests.moved.xpc", {"--tag", "v3"});
  requestJobLoad("kx.quarn.tests.job");
  EXPECT_FALSE(fs::exists(xpc::machServiceSocketPath(service)));
  EXPECT_THAT(Client("kx.quarn.tests.moved.xpc").answer(), ::testing::EndsWith(" v3"));

  // The refusal travels back over the control socket and is thrown here, in the process that
  // asked.
  EXPECT_THAT([] { requestJobLoad("kx.quarn.tests.none"); },
              ::testing::ThrowsMessage<LaunchdError>(HasSubstr("no job kx.quarn.tests.none is installed")));
}

TEST_F(SupervisorTest, ALoadThatWouldTakeAnotherJobsServiceIsRefused) {
  installJob("kx.quarn.tests.job", service, {"--tag", "owner"});
  startSupervisor();
  // Written after the supervisor started, so the clash over the service arises in the load request
  // and not at startup.
  installJob("kx.quarn.tests.thief", service, {"--tag", "thief"});
  EXPECT_THAT([] { requestJobLoad("kx.quarn.tests.thief"); },
              ::testing::ThrowsMessage<LaunchdError>(HasSubstr("already served by job kx.quarn.tests.job")));
  EXPECT_THAT(Client(service).answer(), ::testing::EndsWith(" owner"));
}

TEST_F(SupervisorTest, MalformedControlRequestsAreAnsweredAndChangeNothing) {
  installJob("kx.quarn.tests.job", service, {});
  startSupervisor();
  auto control = system::systemPath(system::SystemPath::launchdControlSocket);
  // A label with path parts, a verb that is not accepted, and 4096 bytes without a newline. The
  // client keeps its sending side open, so the last one must be refused on its bytes alone,
  // without waiting for an end of line.
  for (const std::string& request : {std::string("load ../../etc/passwd\n"), std::string("unload kx.quarn.tests.job\n"),
                                     std::string(4096, 'x')}) {
    SCOPED_TRACE(request.substr(0, 40));
    // Connects by hand, because requestJobLoad takes a label and leaves no way to send arbitrary
    // bytes.
    auto fd = system::UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed, and copying one byte less than the array holds keeps the final
    // zero.
    std::strncpy(address.sun_path, control.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    testing::readInto(fd.get(), reply, "", Clock::now() + patience);
    EXPECT_EQ(reply, "failed malformed request\n");
  }
  EXPECT_FALSE(Client(service).answer().empty());
}

TEST_F(SupervisorTest, OnlyRootMayAskForALoad) {
  // The child has to drop its groups and change its user, which takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  installJob("kx.quarn.tests.job", service, {});
  startSupervisor();
  // Only the supervisor's own checks stand in the way, not the folder's mode.
  fs::permissions(root_->path(), fs::perms(0755));
  process::LaunchOptions launch;
  launch.executable = testJobProgram().string();
  launch.arguments = {"--as-user", "65534", "--request-load", "kx.quarn.tests.job"};
  // The root set for this process does not reach a child, so the child learns it from
  // QUARN_SYSTEM_ROOT.
  launch.environment.emplace();
  launch.environment->push_back("QUARN_SYSTEM_ROOT=" + root_->path().string());
  launch.standardError = process::Stdio::capture();
  auto outcome = runtime::blockingWait(process::run(std::move(launch)));
  // Status 1 means that the request itself failed. A child that could not change its user would
  // exit with 5, so this also shows that it asked as the other user.
  EXPECT_EQ(outcome.termination.status, 1);
  EXPECT_THAT(outcome.error, HasSubstr("asking quarn-launchd to load a job"));
}

}  // namespace
}  // namespace quarn::launchd
