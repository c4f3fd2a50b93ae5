/*
 * Turns the dictionary of one mount request into a reply code. handle parses the input, looks up
 * the caller, takes a place in the user's bound and awaits FSKitBackend::mount. The client's
 * endpoint travels inside the onMount callback; the backend calls it with the volume and the
 * settled options, and advertise passes them to the broker. Failures return as qnxpc::MountError,
 * which reply maps to numbers. Requests share only what Context points to.
 */
#include "daemon/mount_service.h"

#include "platform/xpc/mount_record.h"

#include "daemon/daemon_logger.h"
#include "daemon/fskit_backend.h"
#include "daemon/user.h"
#include "platform/system/system_version.h"

namespace quarn::daemon::MountService {

namespace Keys = xpc::MountRecord;

namespace {

enum class Backend { kernel, fskit };

// Nothing is returned for a value that is not a string, an unknown name, or FSKit on a system
// below 15.4; handle answers 1 for all three.
std::optional<Backend> parseBackend(const xpc::Object& value) {
  if (!value.is(xpc::Type::string)) return std::nullopt;
  const std::string text(value.stringValue());
  if (text == Keys::fskitBackend) {
    if (system::systemVersion().atLeast(15, 4)) return Backend::fskit;
    daemonLogger().error("FSKit not available on this version of macOS");
    return std::nullopt;
  }
  if (text == Keys::kernelBackend) return Backend::kernel;
  daemonLogger().error("Unsupported backend: %s", text);
  return std::nullopt;
}

// Offers the client's endpoint to the broker and waits for the outcome, turning a BrokerError into
// initializingVolumeFailed. The clock is a bare pointer and must stay valid until that wait ends.
runtime::Async<void> advertise(std::shared_ptr<ServerBroker> broker, const time::Clock* clock, xpc::Object endpoint,
                               std::uint32_t userID, UUID volume, qnxpc::MountOptions options) {
  const std::string uuid = volume.uuidString();
  daemonLogger().info("Advertise server for volume %s", uuid);
  std::string failure;
  try {
    // Built apart from the co_await expression: GCC 12 may destroy an
    // aggregate built inside one twice.
    ServerAdvertisement advertisement{endpoint, options};
    // The deadline counts from this moment, so time already spent in the preflight does not
    // shorten it. The key joins the volume with the caller's user ID.
    runtime::Async<void> waiting = broker->advertise(std::move(advertisement), VolumeKey{volume, userID},
                                                     clock->now() + rendezvousTime(), std::nullopt, *clock);
    co_await std::move(waiting);
  } catch (const BrokerError& error) {
    failure = error.description();
  }
  if (!failure.empty()) {
    daemonLogger().error("Failed to advertise server for volume %s: %@", uuid, failure);
    throw qnxpc::MountError(qnxpc::MountErrors::initializingVolumeFailed{});
  }
}

}  // namespace

std::optional<qnxpc::MountOptions> parseOptions(const xpc::Object& options) {
  if (!options.is(xpc::Type::array)) return std::nullopt;
  qnxpc::MountOptions result;
  bool allStrings = true;
  options.forEachElement([&](std::size_t, const xpc::Object& element) {
    if (!element.is(xpc::Type::string)) {
      allStrings = false;
      return false;
    }
    // The name is everything after the first equals sign: "volname=a=b" names the volume "a=b",
    // "volname=" gives an empty name, and a bare "volname" is ignored.
    std::string_view option = element.stringValue();
    if (option == "local") {
      result.flags = result.flags | qnxpc::MountOptions::Flags::local();
    } else if (auto equals = option.find('='); equals != std::string_view::npos && option.substr(0, equals) == "volname") {
      result.volumeName = std::string(option.substr(equals + 1));
    }
    return true;
  });
  // One element of another type voids the whole list, including options already read from it.
  if (!allStrings) return std::nullopt;
  return result;
}

xpc::Object reply(std::int64_t code, std::int64_t mountCommandStatus) {
  xpc::Object output = xpc::Object::dictionary();
  output.set(Keys::error, xpc::Object::int64(code));
  output.set(Keys::mountCommandStatus, xpc::Object::int64(mountCommandStatus));
  return output;
}

// The second number is filled only when the mount command ran and exited with a failure: exit
// status 32 is passed on as 32, while a command that could not be started leaves 0.
xpc::Object reply(const qnxpc::MountError& error) {
  std::int64_t status = 0;
  if (const auto* command = std::get_if<qnxpc::MountErrors::mountCommandFailed>(&error)) {
    if (const auto* exit = std::get_if<qnxpc::MountCommandErrors::status>(&command->_0)) status = exit->_0;
  }
  return reply(qnxpc::mountReplyCode(error), status);
}

runtime::Async<xpc::Object> handle(xpc::Object input, std::optional<std::uint32_t> callerUserID, Context context) {
  // The volume ID is made here for each request rather than taken from the input, so a client
  // cannot choose it.
  const UUID volume = UUID::random();
  if (!input.is(xpc::Type::dictionary)) co_return reply(1);
  std::optional<User> user = callerUserID ? User::withUserID(*callerUserID) : std::nullopt;

  // All three are read before any is judged, so every log line appears.
  std::optional<Backend> backend = parseBackend(input.get(Keys::backend));
  xpc::Object mountPointValue = input.get(Keys::mountPoint);
  std::optional<qnxpc::MountOptions> options = parseOptions(input.get(Keys::options));
  if (!backend || !mountPointValue.is(xpc::Type::string) || !options) co_return reply(1);
  // This comes before the endpoint check, so a kernel request gets -1 whether or not it carries an
  // endpoint.
  if (*backend == Backend::kernel) co_return reply(-1);
  xpc::Object endpoint = input.get(Keys::endpoint);
  if (!endpoint.is(xpc::Type::endpoint)) co_return reply(1);
  if (!user) {
    daemonLogger().error("No user for volume %s", volume.uuidString());
    co_return reply(-1);
  }

  // The ticket is taken after the checks, so malformed requests use up no place. It stays in scope
  // to the end of the coroutine and so covers the whole mount.
  const auto ticket = context.inFlight->enter(user->userID);
  if (!ticket) {
    daemonLogger().error("User %u has %u mount requests in flight already; volume %s refused", user->userID,
                         static_cast<unsigned>(mountRequestsPerUser), volume.uuidString());
    co_return reply(-1);
  }
  const std::filesystem::path mountPoint(std::string(mountPointValue.stringValue()));
  std::optional<qnxpc::MountError> failure;
  try {
    const std::uint32_t userID = user->userID;
    // Everything is captured by value, so the callback does not depend on this frame. The user ID
    // is the looked-up caller's, not something read from the input.
    FSKitBackend::OnMount onMount = [context, endpoint, userID](UUID id, qnxpc::MountOptions advertised) {
      return advertise(context.broker, context.clock, endpoint, userID, id, advertised);
    };
    runtime::Async<void> road =
        FSKitBackend::mount(volume, mountPoint, *user, *options, context.daemonExecutable, std::move(onMount));
    co_await std::move(road);
  } catch (const qnxpc::MountError& error) {
    failure = error;
  }
  co_return failure ? reply(*failure) : reply(0);
}

}  // namespace quarn::daemon::MountService
