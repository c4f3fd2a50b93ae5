#pragma once
// The fake daemon's control methods (raw dictionaries), served beside the
// daemon's own "server/discover" and "device/deactivate" on its service.

#include "xpc/xpc_method.h"

namespace quarn::testing::fake_daemon_protocol {

using Raw = qnxpc::XPCMethod::Descriptor<xpc::Object, xpc::Object, qnxpc::Never>;

// {"identifier": UUID text, "answer": "serve" | "fail" | "hang" | "die",
//  "endpoint": endpoint, "flags": i64, "volumeName": string (optional)} -> {}
inline const Raw advertise{"fake-daemon/advertise"};
// {"answer": "succeed" | "detachingDeviceFailed" | "removingDiskImageFailed" | "hang"} -> {}
inline const Raw deactivation{"fake-daemon/deactivation"};
// {"count": i64, "milliseconds": i64} -> {"calls": [{"method": string,
// "argument": string}]}: answers once that many calls were made, or when
// the time is up (with fewer).
inline const Raw calls{"fake-daemon/calls"};

}  // namespace quarn::testing::fake_daemon_protocol
