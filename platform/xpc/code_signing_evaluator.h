#pragma once
// The real peer check: a requirement holds when the peer process's code (its
// executable's bundle, or the executable itself) has a valid signature that
// satisfies it. A library of its own, so that programs without peer
// requirements (the mount library) do not carry the signature machinery;
// programs that set requirements install it at start-up.

#include <string_view>

#include "platform/xpc/peer_requirement.h"

namespace quarn::xpc {

class CodeSigningEvaluator final : public PeerRequirementEvaluator {
public:
  bool isValid(std::string_view requirement) override;
  bool isSatisfied(std::string_view requirement, const system::PeerProcess& peer) override;
};

// Makes CodeSigningEvaluator the process's evaluator.
void installCodeSigningEvaluator();

}  // namespace quarn::xpc
