#pragma once
// The "mount" request of the mount service ("kx.quarn.mount"), open to every
// local user. Request input: {"backend": "fskit"|"kernel", "endpoint":
// <endpoint, for fskit>, "mountPoint": <absolute path>, "options": [<text>...]};
// reply output: {"error": <code>, "mountCommandStatus": <status for code 7,
// else 0>}. Every request is answered with a code, never with an error of the
// messaging layer: 0 mounted, 1 malformed, 2-8 the mount road's failures,
// -1 anything else (the "kernel" backend, a caller the user database does not
// know, a user with mountRequestsPerUser requests in flight already). The caller's user is the peer's effective user ID from the socket's
// credentials.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/mount_methods.h"
#include "daemon/request_bound.h"
#include "daemon/server_broker.h"
#include "platform/runtime/async.h"
#include "platform/time/clock.h"
#include "platform/xpc/object.h"

namespace quarn::daemon::MountService {

struct Context {
  std::shared_ptr<ServerBroker> broker;
  const time::Clock* clock = nullptr;  // the advertisement's deadline
  std::filesystem::path daemonExecutable;  // started again as the preflight child
  // Requests in flight for each user; one past the bound is answered -1.
  std::shared_ptr<RequestBound> inFlight = std::make_shared<RequestBound>(mountRequestsPerUser);
};

// "local" sets flag bit 0; the last "volname=<name>" names the volume; every
// other option is ignored. Nothing when `options` is not an array of strings.
std::optional<qnxpc::MountOptions> parseOptions(const xpc::Object& options);

xpc::Object reply(std::int64_t code, std::int64_t mountCommandStatus = 0);
xpc::Object reply(const qnxpc::MountError& error);

// The raw handler: the request's "input" in, the reply's "output" out.
// `callerUserID`: the peer's effective user ID, nothing without a session.
runtime::Async<xpc::Object> handle(xpc::Object input, std::optional<std::uint32_t> callerUserID, Context context);

}  // namespace quarn::daemon::MountService
