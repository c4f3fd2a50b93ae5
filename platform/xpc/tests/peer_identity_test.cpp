// Local programs that try to pass for signed code, against a real listener
// with a real code-signing requirement. Each trick runs as its own process
// (the hostile peer); the listener reports whether the intruder's call got
// through.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/codesign/static_code.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/code_signing_evaluator.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/object_kinds.h"
#include "platform/xpc/tests/event_recorder.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"

namespace quarn::xpc {
namespace {

constexpr const char* requirement = R"(anchor apple generic and identifier "kx.test.signed")";

// The listener under attack: it records what its peers brought. Handlers
// share its records, which thus outlive the last event.
class Listener {
public:
  explicit Listener(std::string what, Connection listener = {}) : name_(fmt::format("identity.{}.{}", what, ::getpid())) {
    listener_ = listener ? listener : Connection::createMachService(name_, MachServiceRole::listener);
    EXPECT_EQ(listener_.setPeerCodeSigningRequirement(requirement), 0);
    listener_.setEventHandler([records = records_](const Object& event) {
      auto peer = Connection::from(event);
      if (!peer) return;
      {
        std::lock_guard lock(records->mutex);
        records->peers.push_back(peer);
      }
      peer.setEventHandler([records](const Object& e) {
        records->events.record(e);
        if (auto reply = createReply(e)) remoteConnection(e).send(reply);
      });
      peer.activate();
    });
  }
  ~Listener() {
    listener_.cancel();
    std::lock_guard lock(records_->mutex);
    for (auto& peer : records_->peers) peer.cancel();
  }
  const std::string& name() const { return name_; }
  Connection& connection() { return listener_; }
  void activate() { listener_.activate(); }

  // "served" when the intruder's call reached the handler, "refused" when
  // the peer got the requirement error first.
  std::string verdict() {
    std::string result;
    bool decided = records_->events.waitFor([&](const Object& e) {
      if (e.is(Type::dictionary) && e.getString("op") == "intruder") result = "served";
      if (e == errorPeerCodeSigningRequirement()) result = "refused";
      return !result.empty();
    });
    return decided ? result : "undecided";
  }

private:
  struct Records {
    std::mutex mutex;
    std::vector<Connection> peers;
    testing::EventRecorder events;
  };
  std::string name_;
  Connection listener_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

class PeerIdentity : public ::testing::Test {
protected:
  void SetUp() override {
    installCodeSigningEvaluator();
    auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
    std::filesystem::create_directories(anchorPath.parent_path());
    anchor_.verifyingKey().writePEM(anchorPath);
    signedSleeper_ = folder_.path() / "signed-sleeper";
    std::filesystem::copy_file("/bin/sleep", signedSleeper_);
    codesign::StaticCode::create(signedSleeper_)->sign(anchor_, "kx.test.signed", "TEAMX");
  }
  void TearDown() override { setPeerRequirementEvaluator(nullptr); }

  // The hostile peer, started from `executable`, with its standard streams on pipes.
  struct Intruder {
    std::shared_ptr<process::Process> process;
    system::UniqueFd input, output;

    Intruder() = default;
    Intruder(Intruder&&) = default;

    void say(const std::string& line) { ASSERT_EQ(::write(input.get(), (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
    std::string line() {
      std::string text;
      char c = 0;
      for (;;) {
        pollfd entry{output.get(), POLLIN, 0};
        if (::poll(&entry, 1, 30'000) != 1 || ::read(output.get(), &c, 1) != 1 || c == '\n') return text;
        text += c;
      }
    }
    ~Intruder() {
      if (process) process->sendSignal(SIGKILL);
    }
  };
  Intruder start(const std::filesystem::path& executable, std::vector<std::string> arguments,
                 std::vector<process::FdMapping> fds = {}) {
    process::LaunchOptions options;
    options.executable = executable.string();
    options.arguments = std::move(arguments);
    options.standardInput = process::Stdio::pipe();
    options.standardOutput = process::Stdio::pipe();
    options.inheritedFds = std::move(fds);
    Intruder intruder;
    intruder.process = process::Process::launch(options);
    intruder.input = system::UniqueFd::adopt(intruder.process->takePipe(process::StandardStream::input));
    intruder.output = system::UniqueFd::adopt(intruder.process->takePipe(process::StandardStream::output));
    return intruder;
  }

  // A bundle whose Info.plist names `executable`, a copy of the hostile peer.
  std::filesystem::path makeBundle(const std::string& name, const std::string& executable) {
    auto bundle = folder_.path() / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Info.plist") << fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>kx.test.signed</string>
<key>CFBundleExecutable</key><string>{}</string>
</dict></plist>
)",
        executable);
    std::filesystem::copy_file(quarn::testing::builtFile(XPC_HOSTILE_PEER), bundle / "Contents" / "MacOS" / executable);
    return bundle;
  }

  codesign::SigningKey anchor_ = codesign::SigningKey::generate();
  quarn::testing::TemporaryDirectory folder_{"peer-identity"};
  std::filesystem::path signedSleeper_;
};

TEST_F(PeerIdentity, TheBundlesOwnExecutablePassesAndAnotherProgramDroppedIntoACopyDoesNot) {
  auto original = makeBundle("Signed", "peer");
  codesign::StaticCode::create(original)->sign(anchor_, "kx.test.signed", "TEAMX");
  // The copy keeps the signed Info.plist, executable and signature, and
  // runs a program of its own from the same folder.
  auto copy = folder_.path() / "Copy.app";
  std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(quarn::testing::builtFile(XPC_HOSTILE_PEER), copy / "Contents" / "MacOS" / "other");
  std::ofstream(copy / "Contents" / "MacOS" / "other", std::ios::app) << "not the signed bytes";

  struct Case {
    std::filesystem::path executable;
    const char* expected;
  };
  for (const auto& c : {Case{original / "Contents" / "MacOS" / "peer", "served"},
                        Case{copy / "Contents" / "MacOS" / "other", "refused"}}) {
    SCOPED_TRACE(c.executable.string());
    Listener listener("bundle");
    listener.activate();
    auto intruder = start(c.executable, {"connect", listener.name()});
    intruder.say("go");
    EXPECT_EQ(listener.verdict(), c.expected);
  }
}

TEST_F(PeerIdentity, AProgramThatDeletedItselfDoesNotPassForTheDecoyAtItsDeletedName) {
  auto hostile = folder_.path() / "hostile";
  std::filesystem::copy_file(quarn::testing::builtFile(XPC_HOSTILE_PEER), hostile);
  Listener listener("deleted");
  listener.activate();
  auto intruder = start(hostile, {"connect", listener.name()});
  std::filesystem::remove(hostile);
  std::filesystem::copy_file(signedSleeper_, hostile.string() + " (deleted)");
  intruder.say("go");
  EXPECT_EQ(listener.verdict(), "refused");
}

// The process the kernel names for the socket runs the signed program by the
// time of the check; the code that talks on the socket is a forked child, or
// wrote before the exec.
TEST_F(PeerIdentity, AConnectionMadeBeforeAnExecDoesNotPassForTheExecdProgram) {
  {
    SCOPED_TRACE("socket pair handed over through an endpoint after the exec");
    Listener listener("endpoint", Connection::createAnonymousListener());
    listener.activate();
    auto endpoint = listener.connection().endpoint();
    // An endpoint is its listener's rendezvous socket: the intruder gets it as descriptor 3.
    int rendezvous = detail::as<detail::EndpointObject>(endpoint, Type::endpoint)->rendezvous.get();
    auto intruder = start(quarn::testing::builtFile(XPC_HOSTILE_PEER), {"fork-exec", "endpoint", signedSleeper_.string()}, {{rendezvous, 3}});
    EXPECT_EQ(intruder.line(), "exec'd");
    EXPECT_EQ(listener.verdict(), "refused");
  }
  for (const char* trick : {"fork-exec", "write-exec"}) {
    SCOPED_TRACE(trick);
    Listener listener(trick);
    // The check waits until the connecting process runs the signed program.
    listener.connection().suspend();
    listener.activate();
    auto intruder = start(quarn::testing::builtFile(XPC_HOSTILE_PEER), {trick, "mach", listener.name(), signedSleeper_.string()});
    if (std::string(trick) == "fork-exec") {
      EXPECT_EQ(intruder.line(), "exec'd");
    } else {
      auto image = fmt::format("/proc/{}/exe", intruder.process->pid());
      auto wanted = std::filesystem::canonical(signedSleeper_);
      std::error_code e;
      for (int i = 0; i < 30'000 && std::filesystem::read_symlink(image, e) != wanted; ++i) ::usleep(1000);
    }
    listener.connection().resume();
    EXPECT_EQ(listener.verdict(), "refused");
  }
}

}  // namespace
}  // namespace quarn::xpc
