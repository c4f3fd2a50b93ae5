#pragma once
// A test double for code-signing checks: the requirement `identifier "X"` is
// satisfied by a peer whose executable file is named X. Real signatures are
// checked by the code-signing stand-in; this one only lets tests choose who
// passes, across real processes.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/xpc/peer_requirement.h"

namespace quarn::xpc::testing {

class IdentifierEvaluator final : public PeerRequirementEvaluator {
public:
  bool isValid(std::string_view requirement) override { return identifier(requirement).has_value(); }
  bool isSatisfied(std::string_view requirement, const system::PeerProcess& peer) override {
    auto wanted = identifier(requirement);
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid()) + "/exe", error);
    return wanted && !error && executable.filename() == *wanted;
  }

private:
  static std::optional<std::string> identifier(std::string_view requirement) {
    constexpr std::string_view prefix = "identifier \"";
    if (requirement.size() <= prefix.size() + 1 || requirement.substr(0, prefix.size()) != prefix ||
        requirement.back() != '"')
      return std::nullopt;
    return std::string(requirement.substr(prefix.size(), requirement.size() - prefix.size() - 1));
  }
};

}  // namespace quarn::xpc::testing
