/*
 * Installs the components through the host application, then asks the mount service over XPC to
 * mount. mount() goes through install(), a new connection, pack() and unpack(), and returns early
 * when the install or the peer requirement fails. An empty optional means success, and an error
 * says which step failed. Both the install process and the reply are awaited, so the calling
 * thread blocks until they are done.
 */
#include "mount/mounter.h"

#include <limits>

#include "platform/xpc/mount_record.h"
#include "mount/host_application.h"
#include "mount/mount_log.h"
#include "mount/root_peer.h"
#include "platform/process/process.h"
#include "platform/xpc/connection.h"

namespace quarn::mount {

namespace MountKeys = xpc::MountRecord;

std::optional<Mounter::InstallFailed> Mounter::install(bool force, const std::vector<std::string>& components) {
  auto executable = hostApplicationExecutable();
  // No status: the installer could not be started. outcomeOf() tells this apart from an installer
  // that ran and failed.
  if (!executable) return InstallFailed{};
  process::LaunchOptions options;
  options.executable = executable->string();
  options.arguments = {"install"};
  if (force) options.arguments.push_back("--force");
  options.arguments.push_back("--components");
  options.arguments.insert(options.arguments.end(), components.begin(), components.end());
  std::shared_ptr<process::Process> child;
  try {
    child = process::Process::launch(std::move(options));
  } catch (const process::LaunchError&) {
    return InstallFailed{};
  }
  auto termination = child->waitBlocking();
  if (termination.succeeded()) return std::nullopt;
  // A child ended by a signal reports no exit status of its own.
  return InstallFailed{termination.reason == process::Termination::Reason::exit ? termination.status : -1};
}

// Builds a dictionary of method and input; input holds the backend, the endpoint, the mount point
// and the options as an array of strings in their given order.
xpc::Object Mounter::pack(const xpc::Object& endpoint, const std::string& mountPoint,
                          const std::vector<std::string>& options) {
  auto input = xpc::Object::dictionary();
  input.set(MountKeys::backend, xpc::Object::string(MountKeys::fskitBackend));
  input.set(MountKeys::endpoint, endpoint);
  input.set(MountKeys::mountPoint, xpc::Object::string(mountPoint));
  auto array = xpc::Object::array();
  for (const auto& option : options) array.append(xpc::Object::string(option));
  input.set(MountKeys::options, std::move(array));
  auto request = xpc::Object::dictionary();
  request.set(MountKeys::method, xpc::Object::string(MountKeys::methodName));
  request.set(MountKeys::input, std::move(input));
  return request;
}

std::optional<Mounter::Error> Mounter::unpack(const xpc::Object& reply) {
  const auto failed = [] {
    mountLogger().error("%s", std::string("Failed to unpack reply"));
    return Error{UnpackingReplyFailed{}};
  };
  // An XPC error delivered in place of a reply is no dictionary, so a lost connection ends as
  // UnpackingReplyFailed.
  if (!reply.is(xpc::Type::dictionary)) return failed();
  auto output = reply.get(MountKeys::output);
  if (!output.is(xpc::Type::dictionary)) return failed();
  auto error = output.get(MountKeys::error);
  auto status = output.get(MountKeys::mountCommandStatus);
  // Both fields are required, even when the mount succeeded.
  if (!error || !status) return failed();
  const auto fits = [](std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
  };
  // Checked before the cast below: a status of 4294967296 would otherwise narrow to 0 and look
  // like success.
  if (!fits(error.int64Value()) || !fits(status.int64Value())) return failed();
  if (error.int64Value() == 0) return std::nullopt;
  return Error{MountFailed{error.int64Value(), static_cast<std::int32_t>(status.int64Value())}};
}

std::optional<Mounter::Error> Mounter::mount(const xpc::Object& endpoint, const std::string& mountPoint,
                                             const std::vector<std::string>& options) {
  // Runs at each attempt, so a retry in mountChannel() repeats the install.
  if (auto failure = install(false, {"all"})) return Error{*failure};
  installRootPeerEvaluator();
  auto connection = xpc::Connection::createMachService(MountKeys::serviceName);
  // Must precede activate(), so that the requirement already covers the first message.
  if (connection.setPeerCodeSigningRequirement(kRootPeerRequirement) != 0) return Error{SettingPeerRequirementFailed{}};
  connection.setEventHandler([](const xpc::Object&) {});
  connection.activate();
  auto reply = connection.sendWithReplySync(pack(endpoint, mountPoint, options));
  connection.cancel();
  return unpack(reply);
}

}  // namespace quarn::mount
