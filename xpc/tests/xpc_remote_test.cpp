// Typed calls across processes: a launch service started as a process of its
// own (from a bundle whose Info.plist gives its version) serves the test
// methods and "version" over a Mach-service socket under the system root.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log/log_store.h"
#include "platform/log/logger.h"
#include "platform/xpc/service_launcher.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/time/clock.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"
#include "xpc/tests/call_outcome.h"
#include "xpc/tests/test_methods.h"
#include "xpc/xpc_listener.h"
#include "xpc/xpc_server.h"

// Runs a client session in the test process against a server in a child process, so that requests,
// replies and failures cross a real process boundary. ServerProcess builds a bundle in a temporary
// folder and starts the copied program with a service name; a test checks ready() before it opens
// a session under the same name. Replies come back through wait(), one-way calls are checked by a
// later call that reads what they left behind, and effects inside the server are found by polling
// the log store for its pid. The last test swaps the launch service for one bundled in an app,
// found through a process-wide override that has to be reset.
extern char** environ;

namespace quarn::qnxpc {
namespace {

using testing::Number;
using testing::NumberFailure;
using testing::negative;
using testing::wait;
namespace TestMethod = testing::TestMethod;
using xpc::Object;

// The server program copied into a bundle of its own with the given
// CFBundleVersion entry (a property-list element, or none), then started.
class ServerProcess {
public:
  // The bundle is completed before the launch, since the server answers "version" from its
  // Info.plist. A failed launch is recorded without stopping, because a constructor cannot use the
  // ASSERT macros; callers therefore assert ready() before they go on.
  ServerProcess(const std::string& service, std::optional<std::string> versionElement) {
    static int serial = 0;
    auto bundle = folder_.path() / ("Server" + std::to_string(++serial) + ".app");
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    auto executable = bundle / "Contents/MacOS/qnxpc_test_server";
    std::filesystem::copy_file(quarn::testing::builtFile(QNXPC_TEST_SERVER), executable);
    std::ofstream plist(bundle / "Contents/Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          << "<key>CFBundleIdentifier</key><string>kx.quarn.test.server</string>"
          << "<key>CFBundleExecutable</key><string>qnxpc_test_server</string>";
    // The element goes in as raw markup, so a case can choose its type as well as its text.
    // Without one the key itself is absent, which differs from an empty string.
    if (versionElement) plist << "<key>CFBundleVersion</key>" << *versionElement;
    plist << "</dict></plist>\n";
    // The stream is still in scope when the process starts, so without this close the end of the
    // plist could still sit in its buffer while the server reads the file.
    plist.close();

    quarn::testing::ReadyProcess::Options options;
    // The first argument is the program's path inside the bundle, the second the service name that
    // the client has to use as well.
    options.arguments = {executable.string(), service};
    process_.emplace(std::move(options));
    EXPECT_TRUE(process_->started()) << process_->launchError();
  }

  bool ready() const { return process_->ready(); }
  pid_t pid() const { return process_->pid(); }
  void kill() { process_->kill(); }

private:
  quarn::testing::TemporaryDirectory folder_{"qnxpc-server"};
  std::optional<quarn::testing::ReadyProcess> process_;  // ends before the bundle folder goes
};

// The process id keeps two runs of this program at the same time from claiming one name: "shapes"
// in process 4242 gives "kx.quarn.test.shapes.4242". Within a run the same argument gives the same
// name again.
std::string serviceName(const std::string& test) { return "kx.quarn.test." + test + "." + std::to_string(::getpid()); }

// Whether `pid` wrote `message` to the unified log store (it may take a moment).
bool logged(pid_t pid, const std::string& message) {
  // The store is read afresh on each pass, with 10 ms between passes, so an absent message costs
  // at least three seconds before the answer is false.
  for (int i = 0; i < 300; ++i) {
    for (const auto& record : log::readStore(system::systemPath(system::SystemPath::logStore))) {
      // Matching the pid keeps the same text from another server, such as that of an earlier
      // version case, from counting.
      if (record.pid == pid && record.message == message && record.category == "xpc") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct VersionCase {
  std::optional<std::string> element;
  std::optional<std::int64_t> answer;  // nothing: the failure
};

TEST(XPCRemote, LaunchServiceAnswersVersionFromItsInfoPlist) {
  // A version is accepted only as a string that is wholly a signed decimal within 64 bits. "+7"
  // gives 7, but "+" alone, a leading space or a trailing letter fails. 9223372036854775807 is the
  // largest value, and one more fails instead of wrapping. The integer element fails although its
  // text, 11, is the same as in the first case.
  const std::vector<VersionCase> cases = {
      {"<string>11</string>", 11},
      {"<string>+7</string>", 7},
      {"<string>-3</string>", -3},
      {"<string>9223372036854775807</string>", INT64_MAX},
      {"<string></string>", std::nullopt},
      {"<string> 11</string>", std::nullopt},
      {"<string>11a</string>", std::nullopt},
      {"<string>1.0</string>", std::nullopt},
      {"<string>+</string>", std::nullopt},
      {"<string>9223372036854775808</string>", std::nullopt},
      {"<integer>11</integer>", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element.value_or("no CFBundleVersion"));
    // Every case uses the same name, so the servers must not overlap: the session and then the
    // server are destroyed at the end of each pass, before the next one starts.
    const auto service = serviceName("version");
    ServerProcess server(service, c.element);
    ASSERT_TRUE(server.ready());
    auto session = XPCClient::session(XPCClient::MachService{service}, std::nullopt);
    auto answer = wait(session->perform(XPCMethod::Version::descriptor()));
    if (c.answer) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), XPCMethod::Version::Failure{});
      EXPECT_TRUE(logged(server.pid(), "Failed to retrieve bundle version"));
    }
  }
}

TEST(XPCRemote, TypedCallsOfEveryShapeWithAndWithoutDeadlines) {
  const auto service = serviceName("shapes");
  ServerProcess server(service, "<string>1</string>");
  ASSERT_TRUE(server.ready());
  auto session = XPCClient::session(XPCClient::MachService{service}, std::nullopt);
  time::ManualClock clock;
  // The manual clock stands still until the test advances it, so a call with this deadline cannot
  // time out however slow the machine is. The sum is formed anew at each use.
  const auto later = [&] { return clock.now() + std::chrono::seconds(10); };
  // This deadline runs on real time, so its ten seconds are room for a slow run and not a delay
  // that the test waits for.
  const auto soon = [] { return foundation::DispatchTime::now() + std::chrono::seconds(10); };

  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{5})).value(), Number{5});
  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{-2}, later(), std::nullopt, clock)).error(),
            NumberFailure(negative{-2}));
  EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{6}, soon())).value(), Number{6});
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{4})).value(), Number{8});
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{5}, later(), std::nullopt, clock)).value(), Number{10});
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{6}, soon())).value(), Number{12});
  EXPECT_TRUE(wait(session->perform(TestMethod::check, Number{1})).has_value());
  EXPECT_EQ(wait(session->perform(TestMethod::check, Number{-1}, later(), std::nullopt, clock)).error(),
            NumberFailure(negative{-1}));
  EXPECT_TRUE(wait(session->perform(TestMethod::check, Number{2}, soon())).has_value());
  // A one-way call gives nothing to wait for. Its effect is read back with lastNote on the same
  // session, which relies on the two being handled in the order they were sent.
  session->perform(TestMethod::note, Number{7});
  EXPECT_EQ(wait(session->perform(TestMethod::lastNote)).value(), Number{7});
  // The expected 21 shows that both one-way calls ran and in this order: 20 is stored, then poke
  // adds one. A lost poke would leave 20.
  session->perform(TestMethod::rawNote, Object::int64(20));
  session->perform(TestMethod::poke);
  EXPECT_EQ(wait(session->perform(TestMethod::lastNote, later(), std::nullopt, clock)).value(), Number{21});
  EXPECT_EQ(wait(session->perform(TestMethod::lastNote, soon())).value(), Number{21});
  EXPECT_EQ(wait(session->perform(TestMethod::rawEcho, Object::string("x"))).value().stringValue(), "x");
  EXPECT_EQ(wait(session->perform(TestMethod::rawEcho, Object::int64(3), later(), std::nullopt, clock)).value().int64Value(), 3);
  EXPECT_EQ(wait(session->perform(TestMethod::rawEcho, Object::boolean(true), soon())).value().boolValue(), true);
  EXPECT_EQ(wait(session->perform(TestMethod::rawHello)).value().stringValue(), "hello");
  EXPECT_EQ(wait(session->perform(TestMethod::rawHello, later(), std::nullopt, clock)).value().stringValue(), "hello");
  EXPECT_EQ(wait(session->perform(TestMethod::rawHello, soon())).value().stringValue(), "hello");
  EXPECT_EQ(wait(session->perform(TestMethod::refuse)).error(), NumberFailure(negative{-1}));
  EXPECT_EQ(wait(session->perform(TestMethod::refuse, later(), std::nullopt, clock)).error(), NumberFailure(negative{-1}));
  EXPECT_EQ(wait(session->perform(TestMethod::refuse, soon())).error(), NumberFailure(negative{-1}));

  // The handler sees the caller through currentSession, and its server.
  auto caller = wait(session->perform(TestMethod::whoami)).value();
  EXPECT_TRUE(caller.hasSession);
  EXPECT_TRUE(caller.hasServer);
  // getpid() is evaluated in the client here, so the ids match only if the handler reports its
  // caller and not the server's own process.
  EXPECT_EQ(caller.processID, ::getpid());
  EXPECT_EQ(caller.userID, ::getuid());

  // A handler that throws something else: no reply (the deadline ends the
  // call), a log line in the server, and the server goes on.
  auto crashed = runtime::spawn(
      testing::failsWith<runtime::CancellationError>(session->perform(TestMethod::crash, later(), std::nullopt, clock)));
  // The log line proves that the handler has already thrown. Only after that does a call that is
  // still pending show that no reply was sent.
  EXPECT_TRUE(logged(server.pid(), "Failed to handle message for method test/crash: handler broke"));
  EXPECT_FALSE(crashed.isDone());
  // The deadline was set ten seconds ahead and the clock has not moved since, so this step lands
  // on it exactly and must be enough to end the call.
  clock.advance(std::chrono::seconds(10));
  crashed.blockUntilEnded();
  EXPECT_TRUE(crashed.result());
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{1})).value(), Number{2});

  // The peer goes away: waiting calls fail with a connection error; one-way
  // calls return normally.
  auto waiting = runtime::spawn(testing::connectionError(session->perform(TestMethod::never)));
  EXPECT_EQ(wait(session->perform(TestMethod::twice, Number{1})).value(), Number{2});  // never is on its way
  server.kill();
  waiting.blockUntilEnded();
  EXPECT_EQ(waiting.result(), XPCConnectionError::interruptedConnection);
  session->perform(TestMethod::poke);
  // Only the presence of a connection error is checked, not which one a call on a dead peer gets.
  EXPECT_TRUE(wait(testing::connectionError(session->perform(TestMethod::twice, Number{1}))).has_value());
}

TEST(XPCRemote, PeerRequirementsAreReallyChecked) {
  const auto service = serviceName("requirement");
  ServerProcess server(service, "<string>1</string>");
  ASSERT_TRUE(server.ready());
  // The test server carries no signature, so no requirement can hold.
  log::ScopedCapture capture;
  auto session = XPCClient::session(
      XPCClient::MachService{service},
      "anchor apple generic and certificate leaf[subject.OU] = \"Q8V2LZ7HKN\" and identifier \"kx.quarn.test.server\"");
  EXPECT_EQ(wait(testing::connectionError(session->perform(TestMethod::twice, Number{1}))),
            XPCConnectionError::unsatisfiedPeerCodeSigningRequirement);
  // The line is written in this process, so the capture is polled and not the log store. It may
  // arrive after the call has failed, hence up to about three seconds of patience.
  for (int i = 0; i < 300 && !capture->contains("Peer code signing requirement not satisfied"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(capture->contains("Peer code signing requirement not satisfied"));
}

// The unclosed parentheses make a text that cannot be parsed. The second statement names a service
// that this test never starts, so the refusal must come from the text alone, before a peer is
// needed.
TEST(XPCRemoteDeathTest, RefusedRequirementTextsAreProgrammingErrors) {
  EXPECT_DEATH(XPCListener::anonymous(XPCListener::Options::inactive(), "identifier ((("),
               "QNXPC/XPCListener:39: Fatal error: Failed to set peer code signing requirement");
  EXPECT_DEATH(XPCClient::session(XPCClient::MachService{"kx.quarn.none"}, "identifier ((("),
               "QNXPC/XPCClient:55: Fatal error: Failed to set peer code signing requirement");
}

TEST(XPCRemote, XPCServiceServesTheAppThatStartedIt) {
  quarn::testing::TemporaryDirectory app("qnxpc-app");
  const std::string name = "kx.quarn.test.service";
  // The service is looked up by name inside the app, so the folder has to be the name plus ".xpc"
  // under Contents/XPCServices.
  auto contents = app.path() / "Contents/XPCServices" / (name + ".xpc") / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::filesystem::copy_file(quarn::testing::builtFile(QNXPC_TEST_SERVICE), contents / "MacOS/qnxpc_test_service");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the service can be started.
  std::ofstream(contents / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                         << "<key>CFBundleExecutable</key><string>qnxpc_test_service</string>"
                                         << "</dict></plist>\n";
  xpc::setMainBundlePathForTesting(app.path());
  {
    // The session lives in a block of its own, so it is gone before the bundle path is reset and
    // the app folder removed.
    auto session = XPCClient::session(XPCClient::XPCService{name}, std::nullopt);
    EXPECT_EQ(wait(session->perform(TestMethod::echo, Number{3})).value(), Number{3});
    session->perform(TestMethod::note, Number{4});
    EXPECT_EQ(wait(session->perform(TestMethod::lastNote)).value(), Number{4});
    auto caller = wait(session->perform(TestMethod::whoami)).value();
    EXPECT_TRUE(caller.hasSession);
    EXPECT_FALSE(caller.hasServer);  // no server in an XPC service
    EXPECT_EQ(caller.processID, ::getpid());
  }
  // The override holds for the whole process, so a later test would otherwise look for services in
  // a folder that no longer exists.
  xpc::setMainBundlePathForTesting(std::nullopt);
}

}  // namespace
}  // namespace quarn::qnxpc
