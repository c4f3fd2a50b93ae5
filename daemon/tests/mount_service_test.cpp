// The "mount" request through the real mount-service socket of a daemon
// server in this process (its rendezvous deadlines on a manual clock), with
// the real preflight child, the real sudo, and a mount double that plays the
// file-system module: it asks the daemon service for its server and exits
// with the status a case chooses.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/client_factories.h"
#include "platform/xpc/mount_record.h"
#include "daemon/child_deadline.h"
#include "daemon/device.h"
#include "daemon/request_bound.h"
#include "daemon/server.h"
#include "daemon/tests/daemon_fixture.h"
#include "daemon/tests/manual_executor.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_version.h"
#include "platform/tools/hdiutil/loop_devices.h"
#include "platform/tools/pluginkit/plugin_registry.h"
#include "platform/xpc/code_signing_evaluator.h"
#include "tests/support/temporary_directory.h"
#include "xpc/xpc_listener.h"

namespace quarn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a daemon server inside the test process and drives it over its real mount-service socket. A
// test prepares the doubles, the module registry and the system version, builds an input with
// request() and passes it to send(), which returns the daemon's reply. The outcome is then checked
// against three traces: the captured log, the calls the tool doubles recorded, and the number of
// entries waiting in the broker. The server's deadlines follow clock_, so an advertisement that
// nobody takes ends only when a test moves that clock, while clients wait for replies in real
// time.
class MountServiceTest : public testing::DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    xpc::installCodeSigningEvaluator();
    installToolDoubles();
    enableToolFeature("launchctl.exec");
    // Attaching images takes root and the loop control device. Where either is missing, the cases
    // that need a device are skipped and the real disk-image program is not installed.
    loopDevices_ = ::geteuid() == 0 && fs::exists("/dev/loop-control");
    if (loopDevices_) installTool(system::SystemPath::diskImageTool, testing::diskImageProgram());
    // Both modules present and enabled is the default state, in which the preflight has no
    // objection; a case that wants one registers them differently.
    registerModules(true, true);
    log::addSink(capture_);
    ServerSettings settings;
    settings.clock = &clock_;
    settings.daemonExecutable = testing::daemonProgram();
    daemon_ = makeServer(settings);
    daemon_.server->activate();
    // This listener exists to supply an endpoint: requests carry it as their server, and it must
    // stay alive as long as they do.
    endpointListener_ = qnxpc::XPCListener::anonymous(qnxpc::XPCListener::Options::none(), std::nullopt);
  }
  void TearDown() override {
    // The server may be missing if SetUp stopped early, hence the test before the cancel.
    if (daemon_.server) daemon_.server->cancel();
    log::removeSink(capture_);
    system::setSystemVersionForTesting(std::nullopt);
    ::unsetenv("QUARN_SYSTEM_VERSION");
    // A local volume's device stays attached after its mount, so it has to be detached here. The
    // list may also hold images of tests running alongside, so only those whose file lies under
    // this test's root are touched.
    for (const auto& attached : hdiutil::attachedImages()) {
      if (attached.image.string().rfind(root().string(), 0) == 0) {
        // An exception is dropped so that the other images are still tried and the base class
        // still tears down.
        try {
          hdiutil::detachDevice(attached.bsdName);
        } catch (const std::exception&) {
        }
      }
    }
    // The base class goes last because the loop above still needs root().
    DaemonFixture::TearDown();
  }

  // Replaces the whole registry. The second module is always registered and enabled; the flags
  // concern the local one alone, and `localEnabled` has no effect when `local` is false.
  void registerModules(bool local, bool localEnabled) {
    pluginkit::updateRegistry([&](std::vector<pluginkit::Registration>& registrations) {
      registrations.clear();
      if (local) registrations.push_back({"kx.quarn.app.fsmodule.quarn-local", "11", "/modules/local.appex", localEnabled});
      registrations.push_back({"kx.quarn.app.fsmodule.quarn", "11", "/modules/quarn.appex", true});
    });
  }
  // The version is set twice: the override serves the server in this process, the environment
  // variable reaches the children it starts, such as the preflight. TearDown has to undo both.
  void setVersion(system::SystemVersion version) {
    system::setSystemVersionForTesting(version);
    ::setenv("QUARN_SYSTEM_VERSION", version.toString().c_str(), 1);
  }

  // Without a mount point or an endpoint the key is left out altogether, not sent empty, so that
  // the daemon meets a request that lacks it. "options" is always sent, if need be as an empty
  // array.
  xpc::Object request(const std::string& backend, std::optional<std::string> mountPoint,
                      std::vector<std::string> options = {}, bool endpoint = true) {
    xpc::Object input = xpc::Object::dictionary();
    input.set("backend", xpc::Object::string(backend));
    if (mountPoint) input.set("mountPoint", xpc::Object::string(*mountPoint));
    xpc::Object array = xpc::Object::array();
    for (const auto& option : options) array.append(xpc::Object::string(option));
    input.set("options", array);
    if (endpoint) input.set("endpoint", endpointListener_->endpoint());
    return input;
  }

  // Sends "mount" and waits for its reply; `whenWaiting` says when the
  // advertisement may be timed out (nothing: it never has to be).
  xpc::Object send(xpc::Object input, std::function<bool()> whenWaiting = nullptr) {
    xpc::Object message = xpc::Object::dictionary();
    message.set("method", xpc::Object::string("mount"));
    message.set("input", input);
    auto session =
        qnxpc::XPCClient::session(qnxpc::XPCClient::MachService{xpc::MountRecord::serviceName}, std::nullopt);
    auto reply = runtime::spawn([session, message]() -> runtime::Async<xpc::Object> {
      // The reply's deadline runs on the real clock. On the manual one, the advance below would
      // count against the client's own wait as well.
      const auto& clock = time::continuousClock();
      co_return co_await session->sendWithReply(message, clock.now() + 120s, std::nullopt, clock);
    });
    if (whenWaiting) {
      // The clock may move only once the broker holds the advertisement: one made after the
      // advance would take its deadline from the later instant and never reach it. `whenWaiting`
      // adds the case's own condition, for example that mount has already run. A reply that comes
      // early ends the loop too.
      for (int i = 0; i < 280000 && !(whenWaiting() && daemon_.broker->waitingCount() > 0) && !reply.isDone(); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      // The clock is shared by the whole program and keeps this advance, which is why deadlines
      // are taken relative to its present instant.
      clock_.advance(10s);
    }
    reply.blockUntilEnded();
    return reply.result();
  }
  // Compares the beginning only, since many messages end in something that changes from run to
  // run, such as a volume's identifier.
  bool logged(std::string_view prefix) const {
    for (const auto& message : capture_->messages()) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The prefix is captured by value because the returned function is called long after this one
  // has returned.
  std::function<bool()> afterLog(std::string prefix) const {
    return [this, prefix] { return logged(prefix); };
  }
  void runReplyCodes(int part);
  // Holds once the mount double has recorded a call. Timing out the advertisement after that point
  // tests a mount that ran without its module ever asking.
  std::function<bool()> afterMount() const {
    return [this] { return !toolCalls("mount").empty(); };
  }

  time::ManualClock& clock_ = testing::sharedManualClock();
  DaemonServer daemon_;
  std::unique_ptr<qnxpc::XPCListener> endpointListener_;
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  quarn::testing::TemporaryDirectory mountPoint_{"quarn-mount-point"};
  bool loopDevices_ = false;
};

// The reply-code table, in three parts that can run side by side: malformed
// requests, the preflight's verdicts, the mount road's outcomes.
void MountServiceTest::runReplyCodes(int part) {
  const std::string mountPoint = mountPoint_.path().string();
  // One row: `code` and `status` are the two numbers expected in the reply, `logLine` is the start
  // of a message that must have been logged, or null for no check. `whenWaiting` is null where no
  // advertisement has to time out. `input` is a function so that the request is built after
  // `setup` has run.
  struct Case {
    const char* what;
    std::function<xpc::Object()> input;
    std::function<void()> setup;
    std::function<bool()> whenWaiting;
    std::int64_t code;
    std::int64_t status;
    const char* logLine;
    bool needsDevices;
    int part = 0;
  };
  // The order of the rows matters, because the part each belongs to is worked out from its index
  // below. A row added among the first nine shifts those bounds.
  Case cases[] = {
      {"input not a dictionary", [] { return xpc::Object::string("mount"); }, [] {}, nullptr, 1, 0, nullptr, false},
      {"kernel backend", [&] { return request("kernel", mountPoint); }, [] {}, nullptr, -1, 0, nullptr, false},
      {"kernel backend without a mount point", [&] { return request("kernel", std::nullopt); }, [] {}, nullptr, 1, 0,
       nullptr, false},
      {"backend of another case", [&] { return request("FSKit", mountPoint); }, [] {}, nullptr, 1, 0,
       "Unsupported backend: FSKit", false},
      {"fskit on 15.3", [&] { return request("fskit", mountPoint); },
       [&] { setVersion(system::SystemVersion{15, 3, 0}); }, nullptr, 1, 0,
       "FSKit not available on this version of macOS", false},
      {"a number among the options",
       [&] {
         // The valid option "local" comes first, so the request is refused for the number behind
         // it. The case relies on get() handing out the array inside the request, so that append()
         // changes what is sent.
         xpc::Object input = request("fskit", mountPoint, {"local"});
         input.get("options").append(xpc::Object::int64(1));
         return input;
       },
       [] {}, nullptr, 1, 0, nullptr, false},
      {"fskit without an endpoint", [&] { return request("fskit", mountPoint, {}, false); }, [] {}, nullptr, 1, 0,
       nullptr, false},
      {"local module build missing", [&] { return request("fskit", mountPoint); }, [&] { registerModules(false, false); },
       nullptr, 2, 0, nullptr, false},
      {"local module build disabled", [&] { return request("fskit", mountPoint); }, [&] { registerModules(true, false); },
       nullptr, 3, 0, nullptr, false},
      {"mounted", [&] { return request("fskit", mountPoint); }, [&] { enableToolFeature("mount.discover"); }, nullptr, 0,
       0, "Discover server for volume ", false},
      {"mount exits 32 after the module's discovery", [&] { return request("fskit", mountPoint); },
       [&] {
         // With this feature the double asks for the server before it exits, so the advertisement
         // is taken and the clock need not move. The exit status 32 then comes back in the reply
         // beside code 7.
         enableToolFeature("mount.discover");
         setToolStatus("mount", 32);
       },
       nullptr, 7, 32, nullptr, false},
      {"mount exits 32 before any discovery", [&] { return request("fskit", mountPoint); },
       [&] { setToolStatus("mount", 32); }, afterLog("Mount for volume "), 7, 32,
       "Failed to advertise server for volume ", false},
      {"mounted, but the module never asked", [&] { return request("fskit", mountPoint); }, [] {}, afterMount(), 5, 0,
       "Failed to advertise server for volume ", false},
      {"mount point relative", [&] { return request("fskit", "relative/mount-point"); }, [] {},
       afterLog("Mount for volume "), 6, 0, "Mount point is not a file URL", false},
      {"launchctl cannot run", [&] { return request("fskit", mountPoint); },
       [] { fs::remove(system::systemPath(system::SystemPath::launchControlTool)); }, afterLog("Mount for volume "),
       6, 0, "Ignore preflight error: ", false},
      {"local volume without a disk-image tool", [&] { return request("fskit", mountPoint, {"local"}); },
       [] { fs::remove(system::systemPath(system::SystemPath::diskImageTool)); },
       afterLog("Mount for volume "), 4, 0, nullptr, false},
      {"local volume mounted", [&] { return request("fskit", mountPoint, {"local", "volname=Disk"}); },
       [&] { enableToolFeature("mount.discover"); }, nullptr, 0, 0, "Activated device disk", true},
      {"mount exits 69 below 26", [&] { return request("fskit", mountPoint); },
       [&] {
         // 15.4 is new enough for this backend, where 15.3 is refused, but below 26 the preflight
         // asks nothing about the modules. Only mount's status 69 can tell, and it becomes code 3,
         // the same as a disabled module found by the preflight, with a command status of 0
         // instead of 69.
         setVersion(system::SystemVersion{15, 4, 0});
         enableToolFeature("mount.discover");
         setToolStatus("mount", 69);
       },
       nullptr, 3, 0, nullptr, true},
  };
  // Rows 0 to 6 are the malformed requests, 7 and 8 the preflight's verdicts, and everything from
  // 9 on belongs to the mount road.
  for (std::size_t index = 0; index < std::size(cases); ++index) cases[index].part = index < 7 ? 0 : index < 9 ? 1 : 2;
  for (const auto& entry : cases) {
    if (entry.part != part) continue;
    SCOPED_TRACE(entry.what);
    // A printed note and not GTEST_SKIP, which would return from the function and drop the
    // remaining rows.
    if (entry.needsDevices && !loopDevices_) {
      std::cout << "skipped (needs root and loop devices): " << entry.what << "\n";
      continue;
    }
    // A fresh start for each case.
    for (const char* file : {"calls.jsonl", "mount.status", "mount.discover"}) fs::remove(doubles() / file);
    // Puts back tools that an earlier row may have removed, such as launchctl.
    installToolDoubles();
    if (loopDevices_) installTool(system::SystemPath::diskImageTool, testing::diskImageProgram());
    registerModules(true, true);
    system::setSystemVersionForTesting(std::nullopt);
    ::unsetenv("QUARN_SYSTEM_VERSION");
    // Old lines would do double harm: they could satisfy a row's `logLine`, and they could make an
    // afterLog() condition true before this row's mount has begun.
    capture_->clear();
    entry.setup();

    xpc::Object reply = send(entry.input(), entry.whenWaiting);
    ASSERT_TRUE(reply.is(xpc::Type::dictionary)) << reply.description();
    // There are two places for an error: one at the top of the reply, from the messaging layer,
    // and one inside "output", which is the daemon's own answer. Even a refused request must
    // arrive as the second kind.
    EXPECT_FALSE(reply.get("error")) << "a messaging-layer error";
    xpc::Object output = reply.get("output");
    ASSERT_TRUE(output.is(xpc::Type::dictionary)) << reply.description();
    // Both keys are present in every answer, also where mount never ran; the status is then 0.
    EXPECT_EQ(output.keys(), (std::vector<std::string>{"error", "mountCommandStatus"}));
    EXPECT_EQ(output.getInt64("error"), entry.code);
    EXPECT_EQ(output.getInt64("mountCommandStatus"), entry.status);
    if (entry.logLine) {
      EXPECT_TRUE(logged(entry.logLine)) << entry.logLine;
    }
    // However a request ends, its advertisement must be gone from the broker by the time the reply
    // arrives.
    EXPECT_EQ(daemon_.broker->waitingCount(), 0u);
    // A double that asked for the server notes whether it got one. Rows in which it never asks
    // have no such entry and pass.
    for (const auto& call : toolCalls()) {
      if (call.contains("discovered")) {
        EXPECT_TRUE(call["discovered"].get<bool>());
      }
    }
  }
}

TEST_F(MountServiceTest, ReplyCodesOfMalformedRequests) { runReplyCodes(0); }
TEST_F(MountServiceTest, ReplyCodesOfThePreflight) { runReplyCodes(1); }
TEST_F(MountServiceTest, ReplyCodesOfTheMountRoad) { runReplyCodes(2); }

// A backend text is logged as sent, but no more of it than a value may
// bring into a record.
TEST_F(MountServiceTest, AHugeBackendTextIsLoggedCapped) {
  // Round brackets are needed here: 1048576 times the letter B. In braces the two values would be
  // read as a list of characters.
  const std::string backend(std::size_t{1} << 20, 'B');
  xpc::Object reply = send(request(backend, mountPoint_.path().string()));
  EXPECT_EQ(reply.get("output").getInt64("error"), 1) << reply.description();
  // The record keeps the first maximumValueLength bytes and states how many were cut, here 1048576
  // minus that length.
  const std::string expected = "Unsupported backend: " + std::string(log::maximumValueLength, 'B') + "...[" +
                               std::to_string(backend.size() - log::maximumValueLength) + " more bytes]";
  EXPECT_TRUE(capture_->contains(expected));
}

// A user's requests whose children never end: beyond the bound of requests
// in flight the user is answered at once; at the deadline every hung child
// goes with what it started, each request is answered, and the user is
// served again.
TEST_F(MountServiceTest, HungRequestsAreBoundedAndEndAtTheirDeadline) {
  enableToolFeature("test.hang");  // the mount point's check never ends
  std::vector<runtime::TaskHandle<xpc::Object>> replies;
  // Fills the user's allowance exactly, so that the next request is the first one beyond it.
  // send() cannot be used for this, since it waits for each reply.
  for (std::size_t index = 0; index < mountRequestsPerUser; ++index) {
    xpc::Object message = xpc::Object::dictionary();
    message.set("method", xpc::Object::string("mount"));
    message.set("input", request("fskit", (mountPoint_.path() / ("v" + std::to_string(index))).string()));
    auto session =
        qnxpc::XPCClient::session(qnxpc::XPCClient::MachService{xpc::MountRecord::serviceName}, std::nullopt);
    replies.push_back(runtime::spawn([session, message]() -> runtime::Async<xpc::Object> {
      const auto& clock = time::continuousClock();
      // Longer than the 120 s in send(), because these replies stay open while the test waits for
      // all the children to hang and tries one more request.
      co_return co_await session->sendWithReply(message, clock.now() + 300s, std::nullopt, clock);
    }));
  }
  // Whatever fails below, the hung children do not outlive the test.
  struct Deadline {
    time::ManualClock& clock;
    bool passed = false;
    void pass() {
      // Only the first call moves the clock. After the regular pass() below, the one from the
      // destructor does nothing; if an ASSERT returns before it, the destructor's call is the one
      // that counts.
      if (!std::exchange(passed, true)) clock.advance(ChildDeadline::childTimeLimit);
    }
    ~Deadline() { pass(); }
  } deadline{clock_};
  // Collects the process ids that the hanging doubles recorded, one for each process they started
  // themselves.
  auto hung = [&] {
    std::vector<pid_t> pids;
    for (const auto& call : toolCalls()) {
      if (call.contains("hung")) pids.push_back(call["hung"].get<pid_t>());
    }
    return pids;
  };
  // Waits up to about 60 s of real time. The deadline may pass only when every child hangs, or
  // some requests would not be tested at all.
  for (int i = 0; i < 6000 && hung().size() < mountRequestsPerUser; ++i) std::this_thread::sleep_for(10ms);
  const auto grandchildren = hung();
  ASSERT_EQ(grandchildren.size(), mountRequestsPerUser);
  std::vector<int> watched;
  // A descriptor stays bound to its process even if the number is used again, and it can be polled
  // although these are not children of the test. It has to be opened now, while they still run.
  // Had one ended already, the descriptor would be -1, which poll ignores, and the check below
  // would fail.
  for (pid_t pid : grandchildren) watched.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // No condition is passed, so the manual clock stands still: the refusal must come without any
  // deadline passing.
  xpc::Object refused = send(request("fskit", (mountPoint_.path() / "one-more").string()));
  EXPECT_EQ(refused.get("output").getInt64("error"), -1) << refused.description();
  EXPECT_TRUE(logged("User 0 has 16 mount requests in flight already"));

  deadline.pass();
  for (auto& reply : replies) {
    reply.blockUntilEnded();
    xpc::Object output = reply.result().get("output");
    ASSERT_TRUE(output.is(xpc::Type::dictionary)) << reply.result().description();
    // The value -1 is what the refused request got. The admitted ones must end with some other
    // code.
    EXPECT_NE(output.getInt64("error"), -1);
  }
  for (int fd : watched) {
    // The descriptor becomes readable when its process ends; a result of 0 would mean that it
    // still ran after 60 s.
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "a hung child's own child outlived the deadline";
    ::close(fd);
  }

  fs::remove(doubles() / "test.hang");
  // The double no longer hangs, but it does not ask for the server either, so the advertisement
  // has to be timed out. Code 5 instead of -1 shows that the earlier requests gave their places
  // back.
  xpc::Object again = send(request("fskit", mountPoint_.path().string()), afterMount());
  EXPECT_EQ(again.get("output").getInt64("error"), 5) << again.description();
}

// The module of the local volume reads the UUID from its device, and the
// options it is given say so; the device stays the module's after the mount.
TEST_F(MountServiceTest, ALocalVolumesModuleFindsItsServerThroughTheDevice) {
  if (!loopDevices_) GTEST_SKIP() << "needs root and loop devices";
  enableToolFeature("mount.discover");
  xpc::Object reply = send(request("fskit", mountPoint_.path().string(), {"local", "volname=Disk"}));
  ASSERT_EQ(reply.get("output").getInt64("error"), 0) << reply.description();
  auto mounts = toolCalls("mount");
  ASSERT_EQ(mounts.size(), 1u);
  const auto& arguments = mounts[0]["arguments"];
  // The fourth argument selects the local module, the sixth is the device it is to read, without
  // which it could not know its volume.
  EXPECT_EQ(arguments[3], "quarn-local");
  const std::string bsdName = arguments[5];
  EXPECT_TRUE(Device::isDeviceName(bsdName)) << bsdName;
  // The file behind the device is looked up while it is still attached, since the list no longer
  // shows it afterwards.
  std::optional<fs::path> image;
  for (const auto& attached : hdiutil::attachedImages()) {
    if (attached.bsdName == bsdName) image = attached.image;
  }
  ASSERT_TRUE(image) << bsdName << " is not attached";
  runtime::blockingWait(Device::deactivateVirtualDevice(bsdName, std::nullopt));
  // The image is detached. Tests running beside this one may attach their
  // own image under the freed name at once, so the name proves nothing.
  for (const auto& attached : hdiutil::attachedImages()) {
    EXPECT_NE(attached.image, *image) << "still attached as " << attached.bsdName;
  }
}

// A signature cannot prove who runs a module: a peer signed as a module
// but running as another user never meets the advertisement of a volume
// that is not its user's.
TEST_F(MountServiceTest, OnlyThePeerOfTheVolumesUserDiscoversItsServer) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs root and sudo";
  if (!User::withUserID(65534)) GTEST_SKIP() << "needs the user nobody (65534)";
  // The user nobody must be able to pass through each folder down to the client and the sockets.
  // The walk goes up from the test's root and stops at the temporary folder, whose own mode is
  // left alone.
  for (fs::path folder = root(); folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder == fs::temp_directory_path()) break;
    ::chmod(folder.c_str(), 0755);
  }
  const fs::path module = root() / "module-client";
  fs::copy_file(testing::daemonClientProgram(), module);
  fs::permissions(module, fs::perms(0755));
  // Both runs below use this one signed copy, so the user is the only difference between them.
  sign(module, "kx.quarn.app.fsmodule.quarn");
  const std::string daemonService(qnxpc::XPCClients::daemonMachService);

  // Without a user the client runs as the test does, that is as root. Otherwise sudo starts it;
  // "#65534" is its form for a numeric user, and the root folder is handed over through env
  // because sudo normally does not pass the environment on.
  auto discoverAs = [&](std::optional<std::uint32_t> userID, const UUID& volume) {
    process::LaunchOptions options;
    options.standardOutput = process::Stdio::capture();
    if (userID) {
      options.executable = "/usr/bin/sudo";
      options.arguments = {"-u", "#" + std::to_string(*userID), "--", "/usr/bin/env",
                           "QUARN_SYSTEM_ROOT=" + root().string(), module.string(), daemonService, "server/discover",
                           volume.uuidString()};
    } else {
      options.executable = module.string();
      options.arguments = {daemonService, "server/discover", volume.uuidString()};
    }
    // Returns a running task, since the second client stays waiting while the test looks at the
    // broker and moves the clock.
    return runtime::spawn(process::run(std::move(options)));
  };
  // Places the advertisement in the broker directly, without a mount. Its key joins the volume
  // with user 0, the user this test runs as.
  auto advertise = [&](const UUID& volume) {
    ServerAdvertisement advertisement{endpointListener_->endpoint(), qnxpc::MountOptions{}};
    return runtime::spawn(daemon_.broker->advertise(std::move(advertisement), VolumeKey{volume, 0},
                                                    clock_.now() + rendezvousTimeLimit, std::nullopt, clock_));
  };
  auto waitForEntries = [&](std::size_t count) {
    for (int i = 0; i < 30000 && daemon_.broker->waitingCount() != count; ++i) std::this_thread::sleep_for(1ms);
    return daemon_.broker->waitingCount() == count;
  };

  const UUID mine = UUID::random();
  auto advertisement = advertise(mine);
  ASSERT_TRUE(waitForEntries(1));
  // The counterpart to the refusal below: same program, same signature and the right user, and the
  // server is found without moving the clock.
  auto ownUser = discoverAs(std::nullopt, mine);
  ownUser.blockUntilEnded();
  EXPECT_NE(ownUser.result().output.find("endpoint"), std::string::npos) << ownUser.result().output;
  advertisement.blockUntilEnded();
  EXPECT_NO_THROW(advertisement.result());

  const UUID theirs = UUID::random();
  auto rootsAdvertisement = advertise(theirs);
  ASSERT_TRUE(waitForEntries(1));
  auto otherUser = discoverAs(65534, theirs);
  // The advertisement waits under user 0 and the discovery under 65534, which makes two entries.
  // Had they met, both would have left the broker.
  ASSERT_TRUE(waitForEntries(2)) << "the other user's discovery waits apart";
  // One advance ends both sides, and both are known to be waiting by now, so neither deadline can
  // start after it.
  clock_.advance(rendezvousTimeLimit);
  otherUser.blockUntilEnded();
  EXPECT_NE(otherUser.result().output.find("discoveringServerFailed"), std::string::npos) << otherUser.result().output;
  rootsAdvertisement.blockUntilEnded();
  // The advertisement must end in a timeout; returning normally would mean that some peer had
  // taken it.
  try {
    rootsAdvertisement.result();
    ADD_FAILURE() << "the advertisement was taken";
  } catch (const BrokerError& error) {
    EXPECT_EQ(error.kind(), BrokerError::Kind::timeout);
  }
}

}  // namespace
}  // namespace quarn::daemon
