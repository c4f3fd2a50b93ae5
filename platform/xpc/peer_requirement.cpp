#include "platform/xpc/peer_requirement.h"

#include <mutex>

namespace quarn::xpc {
namespace {
std::mutex evaluatorMutex;

std::shared_ptr<PeerRequirementEvaluator>& installed() {
  // Never destroyed: threads of the runtime check peers while the process exits.
  static auto* slot = new std::shared_ptr<PeerRequirementEvaluator>();
  return *slot;
}
}  // namespace

void setPeerRequirementEvaluator(std::shared_ptr<PeerRequirementEvaluator> evaluator) {
  std::lock_guard lock(evaluatorMutex);
  installed() = std::move(evaluator);
}

std::shared_ptr<PeerRequirementEvaluator> peerRequirementEvaluator() {
  std::lock_guard lock(evaluatorMutex);
  return installed();
}

}  // namespace quarn::xpc
