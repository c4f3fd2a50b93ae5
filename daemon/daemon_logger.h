#pragma once
// The daemon's log channel: subsystem "kx.quarn", category "daemon". Every
// line about a volume names its UUID in upper-case canonical text.

#include "platform/log/logger.h"

namespace quarn::daemon {

const log::Logger& daemonLogger();

}  // namespace quarn::daemon

#include <string>

#include "foundation/coding/json_coder.h"

namespace quarn::daemon {

// The text a log line shows for a typed failure: its serial form, such as
// {"mountCommandFailed":{"_0":{"status":{"_0":32}}}}.
template <class Failure>
std::string describeFailure(const Failure& failure) {
  return coding::JSONEncoder().encode(failure);
}

}  // namespace quarn::daemon
