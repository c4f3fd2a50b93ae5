#pragma once
// Peer code-signing requirements. A connection or listener given a
// requirement checks every peer through the installed evaluator; a peer
// that fails gets the requirement error and its connection ends. Without an
// evaluator no peer is assumed to satisfy anything: every check fails.

#include <memory>
#include <string_view>

#include <sys/types.h>

#include "platform/system/peer_process.h"

namespace quarn::xpc {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

class PeerRequirementEvaluator {
public:
  virtual ~PeerRequirementEvaluator() = default;
  // Whether the requirement text is well-formed.
  virtual bool isValid(std::string_view requirement) = 0;
  // Whether the code `peer` runs now satisfies the requirement.
  virtual bool isSatisfied(std::string_view requirement, const system::PeerProcess& peer) = 0;
};

void setPeerRequirementEvaluator(std::shared_ptr<PeerRequirementEvaluator> evaluator);
std::shared_ptr<PeerRequirementEvaluator> peerRequirementEvaluator();  // may be null

}  // namespace quarn::xpc
