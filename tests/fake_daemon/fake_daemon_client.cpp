/*
 * Launches a private copy of the fake daemon program and steers it through the Mach service that
 * the module itself uses. The constructor copies the built executable into a temporary folder,
 * signs the copy if asked, starts it and waits until it is ready. After that each control method
 * packs a dictionary, and control() sends it and blocks for the reply. The script and the recorded
 * calls live in the daemon process, which is why these methods can be const.
 */
#include "tests/fake_daemon/fake_daemon_client.h"

#include <filesystem>
#include <stdexcept>

#include "catalogue/client_factories.h"
#include "platform/codesign/signing_key.h"
#include "platform/codesign/static_code.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "tests/fake_daemon/fake_daemon_protocol.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"
#include "xpc/xpc_listener.h"

namespace quarn::testing {

namespace protocol = fake_daemon_protocol;

namespace {

// Sent along with the request and waited out inside the daemon, so it also bounds how long calls()
// normally blocks here.
constexpr std::int64_t kCallsMilliseconds = 10'000;

// These words are what discover() in the daemon compares, so a new enumerator needs its word on
// both sides. The return after the switch serves only a value outside the enumeration.
std::string_view discoveryName(FakeDaemon::Discovery answer) {
  switch (answer) {
    case FakeDaemon::Discovery::serve: return "serve";
    case FakeDaemon::Discovery::fail: return "fail";
    case FakeDaemon::Discovery::hang: return "hang";
    case FakeDaemon::Discovery::die: return "die";
  }
  return "fail";
}

std::string_view deactivationName(FakeDaemon::Deactivation answer) {
  switch (answer) {
    case FakeDaemon::Deactivation::succeed: return "succeed";
    case FakeDaemon::Deactivation::detachingDeviceFailed: return "detachingDeviceFailed";
    case FakeDaemon::Deactivation::removingDiskImageFailed: return "removingDiskImageFailed";
    case FakeDaemon::Deactivation::hang: return "hang";
  }
  return "succeed";
}

// Opens a session for this one request and cancels it before looking at the result, so it is
// closed on failure too. The calling thread is blocked until the reply or the error arrives.
xpc::Object control(const protocol::Raw& method, xpc::Object input) {
  auto session = qnxpc::XPCClient::session(
      qnxpc::XPCClient::MachService{std::string(qnxpc::XPCClients::daemonMachService)}, std::nullopt);
  auto reply = runtime::blockingWait(session->perform(method, input));
  session->cancel();
  if (!reply) throw std::runtime_error("the fake daemon did not answer its control request");
  return *reply;
}

}  // namespace

// Members are destroyed in reverse order, so the process handle goes before the folder that holds
// its executable. ready is optional because its launch options need the path inside that folder.
struct FakeDaemon::Process {
  TemporaryDirectory folder{"fake-daemon"};
  std::optional<ReadyProcess> ready;
};

FakeDaemon::FakeDaemon(bool signedAsDaemon) : process_(std::make_unique<Process>()) {
  const auto executable = process_->folder.path() / "kx.quarn.app.launchservice.daemon";
  // Signing rewrites the file, so it is done on a copy and the build's own output stays untouched
  // for other tests.
  std::filesystem::copy_file(builtFile(QUARN_FAKE_DAEMON), executable);
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  if (signedAsDaemon) {
    // A fresh key for each daemon: its public half becomes the anchor under the system root, its
    // private half signs the copy. Both must be in place before the launch below, since the
    // running process is judged by the signature it was started with.
    auto anchor = codesign::SigningKey::generate();
    const auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
    std::filesystem::create_directories(anchorPath.parent_path());
    anchor.verifyingKey().writePEM(anchorPath);
    codesign::StaticCode::create(executable)
        ->sign(anchor, qnxpc::XPCClients::daemonIdentifier, qnxpc::XPCClients::teamIdentifier);
  }
  ReadyProcess::Options options;
  options.arguments = {executable.string(), std::string(qnxpc::XPCClients::daemonMachService)};
  process_->ready.emplace(std::move(options));
  if (!process_->ready->started()) throw std::runtime_error("cannot start the fake daemon: " + process_->ready->launchError());
  if (!process_->ready->ready()) throw std::runtime_error("the fake daemon did not start");
}

// Defined here because unique_ptr needs the complete Process type to delete it, and the header
// only declares it.
FakeDaemon::~FakeDaemon() = default;

void FakeDaemon::advertise(const UUID& volume, Discovery answer, const xpc::Object& endpoint, std::int64_t flags,
                           std::optional<std::string> volumeName) const {
  auto input = xpc::Object::dictionary();
  input.set("identifier", xpc::Object::string(volume.uuidString()));
  input.set("answer", xpc::Object::string(discoveryName(answer)));
  // Left out when empty, as is the volume name below; the daemon then keeps the default for that
  // field.
  if (endpoint) input.set("endpoint", endpoint);
  input.set("flags", xpc::Object::int64(flags));
  if (volumeName) input.set("volumeName", xpc::Object::string(*volumeName));
  control(protocol::advertise, input);
}

void FakeDaemon::answerDeactivation(Deactivation answer) const {
  auto input = xpc::Object::dictionary();
  input.set("answer", xpc::Object::string(deactivationName(answer)));
  control(protocol::deactivation, input);
}

// With a count of 0 the daemon answers straight away with what it has. A result shorter than count
// means the time ran out, which is not an error here, so the caller has to check the size.
std::vector<DaemonCall> FakeDaemon::calls(std::size_t count) const {
  auto input = xpc::Object::dictionary();
  input.set("count", xpc::Object::int64(static_cast<std::int64_t>(count)));
  input.set("milliseconds", xpc::Object::int64(kCallsMilliseconds));
  auto array = control(protocol::calls, input).get("calls");
  std::vector<DaemonCall> result;
  for (std::size_t i = 0; i < array.count(); ++i) {
    result.push_back({std::string(array.at(i).getString("method")), std::string(array.at(i).getString("argument"))});
  }
  return result;
}

void FakeDaemon::kill() { process_->ready->kill(); }

}  // namespace quarn::testing
