/*
 * Answers peer requirements by compiling the requirement text and checking the signature of the
 * peer process's code against it.
 */
#include "platform/xpc/code_signing_evaluator.h"

#include <memory>

#include "platform/codesign/requirement.h"
#include "platform/codesign/static_code.h"
#include "platform/xpc/xpc_log.h"

namespace quarn::xpc {

bool CodeSigningEvaluator::isValid(std::string_view requirement) {
  return codesign::Requirement::compile(requirement).has_value();
}

bool CodeSigningEvaluator::isSatisfied(std::string_view requirement, const system::PeerProcess& peer) {
  auto compiled = codesign::Requirement::compile(requirement);
  // Text that does not compile, or a peer whose code cannot be found, counts as not satisfied and
  // leaves no log line here; a failed validity check is logged with its status.
  if (!compiled) return false;
  auto code = codesign::StaticCode::forProcess(peer);
  if (!code) return false;
  auto status = code->checkValidity(&*compiled);
  if (status == codesign::CodeStatus::valid) return true;
  xpcLogger().info("Peer %d (%s) fails its code-signing requirement: %s", peer.pid(), code->path().c_str(),
              std::string(codesign::describe(status)).c_str());
  return false;
}

void installCodeSigningEvaluator() { setPeerRequirementEvaluator(std::make_shared<CodeSigningEvaluator>()); }

}  // namespace quarn::xpc
