#pragma once
// The mount service must be the privileged daemon: its process runs as root.
// The check stands where a code requirement would: the connection refuses
// to send anything (the endpoint in the request is a capability) to a
// service whose process does not run with effective user ID 0.

#include <string_view>

namespace quarn::mount {

inline constexpr std::string_view kRootPeerRequirement = "effective-user-id 0";

// Installs, once, the evaluator that understands kRootPeerRequirement.
void installRootPeerEvaluator();

}  // namespace quarn::mount
