#pragma once
// Every child the daemon starts (the preflight, the mount point's check and
// creation, the mount command, the disk-image tool) ends within
// childTimeLimit of its start. A child still running then (a mount point
// inside the user's own FUSE file system that never answers makes sudo's
// mkdir wait for ever) is killed with its whole process group and reaped, so
// that a hung request leaves neither root processes nor descriptors behind;
// the request then ends as the child's failure.

#include <chrono>

#include "platform/process/process.h"
#include "platform/time/clock.h"

namespace quarn::daemon::ChildDeadline {

inline constexpr std::chrono::seconds childTimeLimit{120};

// Gives `options` a process group of its own and the deadline, on the clock
// set below; returns them.
process::LaunchOptions limited(process::LaunchOptions options);

// The clock deadlines follow: the continuous clock, unless the server was
// given another (tests move a manual one). It must outlive every child.
void useClock(const time::Clock& clock);

}  // namespace quarn::daemon::ChildDeadline
