// Connection semantics across real processes, one process per role: Mach
// services, anonymous listeners reached through forwarded endpoints, and XPC
// services started from the calling bundle.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/codesign/static_code.h"
#include "platform/system/system_paths.h"
#include "platform/xpc/code_signing_evaluator.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/shared_memory.h"
#include "platform/xpc/tests/event_recorder.h"
#include "platform/xpc/tests/identifier_evaluator.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"

extern char** environ;

namespace quarn::xpc {
namespace {

using testing::EventRecorder;

// A started peer process; killed and collected on destruction.
class Peer : public quarn::testing::ReadyProcess {
public:
  Peer(std::vector<std::string> args, const char* requirement = nullptr,
       std::vector<std::string> extraEnvironment = {}, std::string executable = quarn::testing::builtFile(XPC_CONFORMANCE_PEER),
       int inheritedFd = -1)
      : ReadyProcess(options(std::move(args), requirement, std::move(extraEnvironment), std::move(executable),
                             inheritedFd)) {
    // A failed start is recorded here without ending the test; the tests stop at their own ASSERT
    // on ready().
    EXPECT_TRUE(started()) << launchError();
  }

private:
  // Static, because it computes the base class's argument before any part of this object exists.
  static Options options(std::vector<std::string> args, const char* requirement,
                         std::vector<std::string> extraEnvironment, std::string executable, int inheritedFd) {
    std::vector<std::string> environment;
    // Drops a requirement set in the test's own environment, so a peer started without one really
    // has none. The 23 compared characters include the "=", so a longer variable name with the
    // same beginning is kept.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUARN_TEST_REQUIREMENT=", 23) != 0) environment.emplace_back(*e);
    if (requirement) environment.push_back(std::string("QUARN_TEST_REQUIREMENT=") + requirement);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // The program goes first, so the role lands in argv[1] and the name in argv[2], where the
    // peer's main() reads them.
    args.insert(args.begin(), std::move(executable));
    return Options{std::move(args), std::move(environment), inheritedFd};
  }
};

// Whether the process ends (or has ended) within the hang guard.
bool exits(pid_t pid) {
  // A pidfd turns readable when its process ends, and it also works for a process that is not our
  // child, which waitpid() would reject.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone and collected, which counts as ended; any other
  // failure counts as not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd entry{fd, POLLIN, 0};
  // A timeout returns 0 and an error -1, so both read as "still running".
  bool ended = ::poll(&entry, 1, 30'000) == 1;
  ::close(fd);
  return ended;
}

// Builds the dictionary that the peer's handle() reads: `op` selects the branch and `value` is the
// payload, an explicit null when the operation needs none.
Object request(std::string_view op, Object value = Object::null()) {
  auto message = Object::dictionary();
  message.set("op", Object::string(op));
  message.set("value", std::move(value));
  return message;
}

// `what` separates the tests of one run and the pid separates runs at the same time: "barrier" in
// process 4711 gives conformance.barrier.4711.
std::string uniqueName(std::string_view what) {
  return fmt::format("conformance.{}.{}", what, ::getpid());
}

class Conformance : public ::testing::Test {
protected:
  // The peer program installs the same evaluator unless QUARN_TEST_EVALUATOR is "codesign", so
  // both ends judge a requirement alike.
  void SetUp() override { setPeerRequirementEvaluator(std::make_shared<testing::IdentifierEvaluator>()); }
  void TearDown() override { setPeerRequirementEvaluator(nullptr); }

  EventRecorder events;
};

// The peer keeps "hold" requests until `count` of them have arrived, then answers from the last to
// the first. Replies matched merely by order of arrival would therefore reach the wrong handlers.
TEST_F(Conformance, ConcurrentRequestsGetTheirOwnReplies) {
  auto name = uniqueName("concurrent");
  Peer server({"server", name});
  ASSERT_TRUE(server.ready());
  auto connection = events.recording(Connection::createMachService(name));
  constexpr int count = 24;
  EventRecorder replies;
  for (int i = 0; i < count; ++i) {
    auto message = request("hold", Object::int64(i));
    // Must equal the number of requests sent: with fewer than 24 held, the peer answers none of
    // them.
    message.set("count", Object::int64(count));
    // `i` is captured by value because the handler runs after the loop has moved on.
    connection.sendWithReply(message, [&replies, i](const Object& reply) {
      // A mismatch is recorded too, as a string, so the count is still reached and the type check
      // below reports it.
      replies.record(reply.getInt64("value") == i ? Object::int64(i) : Object::string("mismatch"));
    });
  }
  ASSERT_TRUE(replies.waitForCount(count));
  for (auto& r : replies.events()) EXPECT_TRUE(r.is(Type::int64)) << "a reply reached another request's handler";
  // The last request held carries 23 and is answered first.
  EXPECT_EQ(replies.events().front().int64Value(), count - 1) << "the server answered in reverse order";
  ASSERT_TRUE(events.finish(connection));
}

TEST_F(Conformance, KilledNamedServiceInterruptsTheCallAndTheConnectionReconnects) {
  auto name = uniqueName("interrupted");
  auto first = std::make_unique<Peer>(std::vector<std::string>{"server", name});
  ASSERT_TRUE(first->ready());
  auto connection = events.recording(Connection::createMachService(name));
  // This round trip shows that the connection is up before the kill, so what follows is an
  // interruption and not a failed first connect.
  EXPECT_EQ(connection.sendWithReplySync(request("pid")).getInt64("value"), first->pid());
  EventRecorder replies;
  // The peer drops "never" without a reply, so the handler can run only because the connection
  // broke.
  connection.sendWithReply(request("never"), [&](const Object& r) { replies.record(r); });
  first->kill();
  ASSERT_TRUE(replies.waitForCount(1));
  EXPECT_EQ(replies.events()[0], errorConnectionInterrupted());
  // The break is reported twice: to the pending reply handler, checked above, and to the
  // connection's event handler.
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_EQ(events.events()[0], errorConnectionInterrupted());

  Peer second({"server", name});
  ASSERT_TRUE(second.ready());
  // Nothing reconnects explicitly. The same connection object must reach the new process on its
  // next request, and the pid shows which process answered.
  EXPECT_EQ(connection.sendWithReplySync(request("pid")).getInt64("value"), second.pid())
      << "a named connection is usable again after an interruption";
  ASSERT_TRUE(events.finish(connection));
}

TEST_F(Conformance, AMachServiceListensOnTheSocketItsSupervisorHandsOver) {
  auto name = uniqueName("supervised");
  // Play the supervisor: bind the service's socket as it does, hand it to the
  // job, and remove it when the job is gone.
  auto path = machServiceSocketPath(name);
  auto listening = bindMachServiceListener(name);
  ASSERT_TRUE(listening) << path << ": " << std::strerror(errno);
  // A destructor removes the socket even when a failed ASSERT returns from the test early.
  struct Unbind {
    std::filesystem::path path;
    ~Unbind() { ::unlink(path.c_str()); }
  } unbind{path};
  // Remembers the inode of the socket bound here, for the comparison after the peer has served a
  // request.
  struct stat bound {};
  ASSERT_EQ(::stat(path.c_str(), &bound), 0);

  // The variable lists name=descriptor pairs separated by commas. The entry for "other" comes
  // first, so the peer has to pick its own by name, and its own says that the inherited socket is
  // descriptor 3.
  Peer server({"server", name}, nullptr, {std::string(listenerFdsVariable) + "=other=9," + name + "=3"},
              quarn::testing::builtFile(XPC_CONFORMANCE_PEER), listening.get());
  // Gives up our copy before the peer is used, so that the peer's copy is the one that keeps the
  // socket listening.
  listening.reset();
  ASSERT_TRUE(server.ready());
  auto connection = events.recording(Connection::createMachService(name));
  EXPECT_EQ(connection.sendWithReplySync(request("pid")).getInt64("value"), server.pid());
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  // Had the peer bound the name itself, a new socket file with its own inode would have replaced
  // this one.
  EXPECT_EQ(now.st_ino, bound.st_ino) << "the job used the handed-over socket instead of binding its own";
  ASSERT_TRUE(events.finish(connection));
}

TEST_F(Conformance, ABarrierRunsAfterEarlierSends) {
  auto name = uniqueName("barrier");
  Peer server({"server", name});
  ASSERT_TRUE(server.ready());
  auto connection = events.recording(Connection::createMachService(name));
  // "count" has no reply. The peer keeps the counter per connection, so the total below must be
  // asked for on this same connection.
  for (int i = 0; i < 200; ++i) connection.send(request("count"));
  EventRecorder barrier;
  // A barrier that ran too early would send "get-count" ahead of some "count" messages and read
  // less than 200.
  connection.sendBarrier([&] { barrier.record(connection.sendWithReplySync(request("get-count"))); });
  ASSERT_TRUE(barrier.waitForCount(1));
  EXPECT_EQ(barrier.events()[0].getInt64("value"), 200);
  ASSERT_TRUE(events.finish(connection));
}

TEST_F(Conformance, AForwardedEndpointReachesItsListenerAndDiesWithIt) {
  auto relayName = uniqueName("relay");
  Peer relay({"server", relayName});
  ASSERT_TRUE(relay.ready());
  // Needs the relay to be ready, because this role stores its endpoint there with a synchronous
  // request before it reports ready itself. Once it is ready, "fetch" can find the endpoint.
  auto listener = std::make_unique<Peer>(std::vector<std::string>{"endpoint-server", relayName});
  ASSERT_TRUE(listener->ready());
  // The endpoint went from the listener's process through the relay's to ours.
  auto relayConnection = events.recording(Connection::createMachService(relayName));
  auto endpoint = relayConnection.sendWithReplySync(request("fetch")).get("value");
  // The relay answers "fetch" with null when nothing was stored, so the type is checked before the
  // endpoint is used.
  ASSERT_TRUE(endpoint.is(Type::endpoint));
  // The endpoint has to work without the connection it came through. The invalid event this causes
  // is awaited at the end of the test.
  relayConnection.cancel();

  // A recorder of its own keeps the relay connection's cancellation out of the events checked
  // below.
  EventRecorder endpointEvents;
  auto connection = endpointEvents.recording(Connection::createFromEndpoint(endpoint));
  EXPECT_EQ(connection.sendWithReplySync(request("pid")).getInt64("value"), listener->pid());
  // The credentials must be those of the listener's process, not of the relay that passed the
  // endpoint on.
  EXPECT_EQ(connection.peerCredentials().pid, listener->pid());

  EventRecorder replies;
  connection.sendWithReply(request("never"), [&](const Object& r) { replies.record(r); });
  listener->kill();
  ASSERT_TRUE(replies.waitForCount(1));
  // Unlike the named connection of the test above, this one has no name to look up again, so the
  // loss is final: invalid, not interrupted.
  EXPECT_EQ(replies.events()[0], errorConnectionInvalid()) << "an endpoint connection is not named";
  ASSERT_TRUE(endpointEvents.waitForCount(1));
  EXPECT_EQ(endpointEvents.events().back(), errorConnectionInvalid());
  ASSERT_TRUE(events.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
}

TEST_F(Conformance, DescriptorsSharedMemoryAndLargeDataCross) {
  auto name = uniqueName("memory");
  Peer server({"server", name});
  ASSERT_TRUE(server.ready());
  auto connection = events.recording(Connection::createMachService(name));

  constexpr std::size_t size = 1 << 20;
  auto region = SharedRegion::create(size);
  std::memset(region.address(), 0x5A, size);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  auto message = request("shm");
  message.set("region", sharedMemory(region.address(), size));
  // The object has to hold its own duplicate, since our write end is closed before the message is
  // sent.
  message.set("fd", Object::fileDescriptor(pipeFds[1]));
  // The peer compares the first and last byte of its mapping with `expect`, then sets every byte
  // to `fill`. 0xA5 is the bitwise complement of 0x5A, so a byte left unchanged cannot pass for a
  // written one.
  message.set("expect", Object::int64(0x5A));
  message.set("fill", Object::int64(0xA5));
  ::close(pipeFds[1]);
  // True only if the peer saw both expected bytes and wrote "ok" in full to the descriptor.
  EXPECT_TRUE(connection.sendWithReplySync(message).get("value").boolValue());
  auto* bytes = static_cast<unsigned char*>(region.address());
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(bytes[size - 1], 0xA5) << "the receiver's writes are seen by the sender";
  // One byte more than is read, zeroed, so that the text ends in a terminator for the comparison.
  char text[3] = {};
  // The peer writes before it replies, so the bytes are already in the pipe.
  EXPECT_EQ(::read(pipeFds[0], text, 2), 2);
  EXPECT_STREQ(text, "ok");
  ::close(pipeFds[0]);

  std::string big(size, '\0');
  // The cast keeps the low eight bits, so i = 9 gives 279 - 256 = 23. As 31 is odd, the pattern
  // repeats only after 256 bytes, and a piece lost or moved by a smaller distance shows up.
  for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<char>(i * 31);
  auto echoed = connection.sendWithReplySync(request("echo", Object::data(big.data(), big.size())));
  auto value = echoed.get("value");
  // An ASSERT, because memcmp() would read past the end of a shorter reply.
  ASSERT_EQ(value.length(), size);
  EXPECT_EQ(std::memcmp(value.dataBytes(), big.data(), size), 0);
  ASSERT_TRUE(events.finish(connection));
}

TEST_F(Conformance, ARefusedPeerGetsTheRequirementError) {
  auto name = uniqueName("requirement");
  // The server admits only peers whose executable is the peer program: not this test.
  Peer server({"server", name}, "identifier \"xpc_conformance_peer\"");
  ASSERT_TRUE(server.ready());
  auto refused = events.recording(Connection::createMachService(name));
  // The refusal takes the place of the reply, so the synchronous call returns the error object
  // itself.
  EXPECT_EQ(refused.sendWithReplySync(request("pid")), errorPeerCodeSigningRequirement());
  // The order matters: first the reason for the refusal, then the invalid event that ends the
  // connection.
  ASSERT_TRUE(events.waitForCount(2));
  EXPECT_EQ(events.events()[0], errorPeerCodeSigningRequirement());
  EXPECT_EQ(events.events()[1], errorConnectionInvalid());

  // A client's own requirement on the server works the same way round.
  auto openName = uniqueName("requirement.open");
  // Started without a requirement, so in the cases below the client's check alone decides.
  Peer openServer({"server", openName});
  ASSERT_TRUE(openServer.ready());
  struct Case {
    const char* requirement;
    bool admitted;
  };
  for (auto c : {Case{"identifier \"xpc_conformance_peer\"", true}, Case{"identifier \"somebody-else\"", false}}) {
    SCOPED_TRACE(c.requirement);
    EventRecorder caseEvents;
    auto connection = Connection::createMachService(openName);
    // Set before activate(), so that the check is in place before the connection starts.
    ASSERT_EQ(connection.setPeerCodeSigningRequirement(c.requirement), 0);
    connection.setEventHandler([&](const Object& e) { caseEvents.record(e); });
    connection.activate();
    auto reply = connection.sendWithReplySync(request("pid"));
    if (c.admitted) {
      EXPECT_EQ(reply.getInt64("value"), openServer.pid());
      // An admitted connection stays up until it is cancelled, while a refused one becomes invalid
      // by itself. Both then satisfy the wait below.
      connection.cancel();
    } else {
      EXPECT_EQ(reply, errorPeerCodeSigningRequirement());
    }
    // The handler refers to caseEvents, so each pass waits for the final event before the recorder
    // goes out of scope.
    ASSERT_TRUE(caseEvents.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  }
}

// Does not use the Conformance fixture, whose SetUp() would install the identifier evaluator. This
// test installs the signature evaluator and removes it itself.
TEST(ConformanceWithSignatures, PeersAreCheckedAgainstTheirRealCodeSignatures) {
  installCodeSigningEvaluator();
  quarn::testing::TemporaryDirectory folder("conformance-signed");
  // The new key's public half goes to the signing anchor path and the peer is signed with the same
  // key, which the test expects to satisfy "anchor apple generic".
  auto anchor = codesign::SigningKey::generate();
  auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
  std::filesystem::create_directories(anchorPath.parent_path());
  anchor.verifyingKey().writePEM(anchorPath);
  auto signedPeer = folder.path() / "signed-peer";
  // A copy is signed, so the built program stays as it is for the other tests.
  std::filesystem::copy_file(quarn::testing::builtFile(XPC_CONFORMANCE_PEER), signedPeer);
  // The identifier and the team are what the requirements below test, the team as the leaf
  // certificate's subject.OU.
  codesign::StaticCode::create(signedPeer)->sign(anchor, "kx.test.peer", "TEAMX");

  auto name = uniqueName("signed");
  // This test program is not signed: the server refuses it.
  Peer server({"server", name}, "anchor apple generic and identifier \"kx.test.client\"",
              {"QUARN_TEST_EVALUATOR=codesign"}, signedPeer.string());
  ASSERT_TRUE(server.ready());
  // Whatever we require of the server, it refuses us.
  const char* clientRequirements[] = {
      nullptr,
      "anchor apple generic and identifier \"kx.test.peer\" and certificate leaf[subject.OU] = \"TEAMX\"",
      "anchor apple generic and identifier \"kx.test.other\"",
  };
  // The signed server meets the second requirement and fails the third, yet each pass must end in
  // the same error because the server turns us away.
  for (const char* clientRequirement : clientRequirements) {
    SCOPED_TRACE(clientRequirement ? clientRequirement : "no client requirement");
    EventRecorder events;
    auto connection = Connection::createMachService(name);
    if (clientRequirement) {
      ASSERT_EQ(connection.setPeerCodeSigningRequirement(clientRequirement), 0);
    }
    connection.setEventHandler([&](const Object& e) { events.record(e); });
    connection.activate();
    EXPECT_EQ(connection.sendWithReplySync(request("pid")), errorPeerCodeSigningRequirement());
    ASSERT_TRUE(events.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  }

  // Without a requirement of its own the signed server admits us, and our
  // requirement decides whether we accept it.
  auto openName = uniqueName("signed.open");
  Peer openServer({"server", openName}, nullptr, {"QUARN_TEST_EVALUATOR=codesign"}, signedPeer.string());
  ASSERT_TRUE(openServer.ready());
  for (auto [requirement, admitted] :
       {std::pair{"anchor apple generic and identifier \"kx.test.peer\" and certificate leaf[subject.OU] = \"TEAMX\"", true},
        std::pair{"anchor apple generic and identifier \"kx.test.other\"", false}}) {
    SCOPED_TRACE(requirement);
    EventRecorder events;
    auto connection = Connection::createMachService(openName);
    ASSERT_EQ(connection.setPeerCodeSigningRequirement(requirement), 0);
    connection.setEventHandler([&](const Object& e) { events.record(e); });
    connection.activate();
    auto reply = connection.sendWithReplySync(request("pid"));
    if (admitted)
      EXPECT_EQ(reply.getInt64("value"), openServer.pid());
    else
      EXPECT_EQ(reply, errorPeerCodeSigningRequirement());
    // Cancelled in both cases; the wait accepts the invalid event whether the refusal or the
    // cancellation caused it.
    connection.cancel();
    ASSERT_TRUE(events.waitFor([](const Object& e) { return e == errorConnectionInvalid(); }));
  }
  // The connection is never activated: the setter itself reports the unfinished expression with a
  // nonzero result.
  EXPECT_NE(Connection::createMachService(openName).setPeerCodeSigningRequirement("identifier ("), 0)
      << "a requirement that does not compile is refused";
  // The evaluator applies to the whole process, so it must not stay installed for later tests.
  setPeerRequirementEvaluator(nullptr);
}

// Installs the peer program as an XPC service of a bundle made the main
// bundle; returns the service's name.
std::string installPeerAsService(const quarn::testing::TemporaryDirectory& bundle) {
  auto name = uniqueName("service");
  // The service's name is also its bundle's directory name, which is how createService(name) can
  // find it below the main bundle.
  auto contents = bundle.path() / "Contents" / "XPCServices" / (name + ".xpc") / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  // The new file name must match CFBundleExecutable in the property list written below.
  std::filesystem::copy_file(quarn::testing::builtFile(XPC_CONFORMANCE_PEER), contents / "MacOS" / "conformance-service");
  std::FILE* plist = std::fopen((contents / "Info.plist").c_str(), "w");
  std::fputs("<plist><dict><key>CFBundleExecutable</key><string>conformance-service</string></dict></plist>", plist);
  std::fclose(plist);
  // Holds for the whole process until reset, so each caller sets it back to std::nullopt and keeps
  // `bundle` alive while services may start from it.
  setMainBundlePathForTesting(bundle.path());
  return name;
}

TEST_F(Conformance, AnXpcServiceIsStartedFromTheCallingBundleAndRestartedAfterACrash) {
  quarn::testing::TemporaryDirectory bundle("conformance-app");
  auto name = installPeerAsService(bundle);

  // No Peer is started here: the process comes from the connection. The peer program turns to
  // serviceMain() when it finds serviceFdVariable in its environment.
  auto connection = events.recording(Connection::createService(name));
  auto firstPid = connection.sendWithReplySync(request("pid")).getInt64("value");
  EXPECT_GT(firstPid, 0);
  EXPECT_EQ(connection.peerCredentials().pid, firstPid);
  EventRecorder replies;
  connection.sendWithReply(request("never"), [&](const Object& r) { replies.record(r); });
  ::kill(static_cast<pid_t>(firstPid), SIGKILL);
  ASSERT_TRUE(replies.waitForCount(1));
  // A service can be started again from its bundle, so its crash is an interruption, as for a
  // named service.
  EXPECT_EQ(replies.events()[0], errorConnectionInterrupted());
  auto secondPid = connection.sendWithReplySync(request("pid")).getInt64("value");
  EXPECT_GT(secondPid, 0);
  // A different pid proves that a new process answered on the old connection.
  EXPECT_NE(secondPid, firstPid);
  ASSERT_TRUE(events.finish(connection));
  // Checked after the connection is finished, since only then has the service lost its client.
  EXPECT_TRUE(exits(static_cast<pid_t>(secondPid))) << "a service whose client is gone ends by itself";

  auto missing = Connection::createService("no.such.service");
  missing.setEventHandler([](const Object&) {});
  missing.activate();
  // With no bundle to start from, the connection is invalid at once instead of interrupted.
  EXPECT_EQ(missing.sendWithReplySync(request("pid")), errorConnectionInvalid());
  setMainBundlePathForTesting(std::nullopt);
}

// A service starts clean whatever its client carries: no descriptor of the
// client but its connection, no blocked signal, no ignored signal.
TEST_F(Conformance, AnXpcServiceStartsWithoutTheClientsDescriptorsAndSignalState) {
  quarn::testing::TemporaryDirectory bundle("conformance-app");
  auto name = installPeerAsService(bundle);
  // Without that flag the descriptor would survive a plain fork and exec and appear in the
  // service's list.
  const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  // Blocked and ignored signals both survive exec, unlike handlers. They are set before the
  // connection is created, so a launcher that reset nothing would pass them on.
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask);
  struct sigaction ignore {}, savedDisposition{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &savedDisposition);

  auto connection = events.recording(Connection::createService(name));
  auto state = connection.sendWithReplySync(request("start-state")).get("value");

  ::sigaction(SIGUSR2, &savedDisposition, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::close(stray);
  // Asserted only after the client's signal state is restored, because a failing ASSERT returns at
  // once.
  ASSERT_TRUE(state.is(Type::dictionary));
  // The three standard streams and the connection. The peer leaves out the descriptor it uses to
  // read the list.
  EXPECT_EQ(state.getString("descriptors"), "0 1 2 3");
  // A 64-bit mask in hexadecimal, with signal n at bit n - 1. Where SIGUSR1 is 10, as on x86-64, a
  // leaked block would read 0000000000000200.
  EXPECT_EQ(state.getString("blocked"), "0000000000000000");
  EXPECT_EQ(state.getString("ignored"), "0000000000000000");
  ASSERT_TRUE(events.finish(connection));
  setMainBundlePathForTesting(std::nullopt);
}

}  // namespace
}  // namespace quarn::xpc
