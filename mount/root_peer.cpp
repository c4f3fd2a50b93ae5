/*
 * Checks that a peer process runs as root by reading its effective user ID from /proc, and
 * registers that check as the XPC peer requirement evaluator.
 */
#include "mount/root_peer.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/xpc/peer_requirement.h"

namespace quarn::mount {
namespace {

class RootPeerEvaluator final : public xpc::PeerRequirementEvaluator {
public:
  bool isValid(std::string_view requirement) override { return requirement == kRootPeerRequirement; }

  bool isSatisfied(std::string_view requirement, const system::PeerProcess& peer) override {
    if (requirement != kRootPeerRequirement) return false;
    // If the process is already gone, the file does not open, the loop finds no line and the peer
    // is refused.
    std::ifstream status("/proc/" + std::to_string(peer.pid()) + "/status");
    std::string line;
    bool root = false;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      // For "Uid: 1000 0 0 0", dropping the four-character label leaves real 1000 and effective 0,
      // which counts as root.
      std::istringstream fields(line.substr(4));
      long real = -1, effective = -1;
      fields >> real >> effective;
      root = effective == 0;
      break;
    }
    // The pidfd proves the number still named the peer while we read.
    return root && peer.alive();
  }
};

}  // namespace

void installRootPeerEvaluator() {
  static std::once_flag once;
  // Later calls do nothing, so they don't replace an evaluator set in the meantime.
  std::call_once(once, [] { xpc::setPeerRequirementEvaluator(std::make_shared<RootPeerEvaluator>()); });
}

}  // namespace quarn::mount
