#pragma once
// The virtual block device of a local volume, as the module gets and gives
// it back. Its nodes are root's alone (a user who held one could rebind the
// loop device behind it), so the module asks the daemon for a read-only
// descriptor of its own user's device ("device/open") instead of opening the
// node. At deactivation the volume closes the device and asks the daemon to
// detach it ("device/deactivate"); the process waits for those calls before
// it ends, each bounded by its deadline, so that the device is given back.

#include <memory>
#include <string>

#include "platform/fskit/resource.h"
#include "platform/runtime/async.h"
#include "platform/runtime/spawn.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule {

// The device through a descriptor the daemon opened; throws fskit::FSError
// (POSIX EACCES) when the daemon refuses or cannot be reached, after
// logging why.
runtime::Async<std::shared_ptr<fskit::FSBlockDeviceResource>> openVirtualDevice(std::string bsdName,
                                                                                const time::Clock& clock);

// Keeps a started "device/deactivate" call until the process waits for it.
void trackDeviceDeactivation(runtime::TaskHandle<void> call);
// Waits for every call kept so far (each ends by its own deadline).
void waitForDeviceDeactivations();

}  // namespace quarn::fsmodule
