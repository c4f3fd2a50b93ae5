#pragma once
// The body of QNMount: bind an XPC transport to the caller's channel, install
// the components, ask the daemon to mount, and turn its answer into a
// QNMountResult with errno (0 for results 0 to 5, EINVAL for a bad argument,
// EAGAIN for every other failure). Failures the user can act on are shown
// in alerts unless suppressed; every failure after the argument checks
// closes the channel.

#include "mount/QNMount.h"

namespace quarn::mount {

class ChannelHandle;

// At most this many install attempts follow one another when the user keeps
// choosing "install" in the helper-tools alert.
inline constexpr int kMaxInstallAttempts = 5;

QNMountResult mountChannel(const ChannelHandle* channel, const char* mountPoint, const char* options,
                           bool suppressAlerts);

}  // namespace quarn::mount
