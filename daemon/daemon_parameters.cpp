/*
 * Holds two code-signing requirement texts, each built on the first call and then returned by
 * reference to the same static string.
 */
#include "daemon/daemon_parameters.h"

namespace quarn::daemon::Parameters {

const std::string& peerCodeSigningRequirements() {
  // Adjacent raw literals join without a separator, so the blank after a closing "or" must stay.
  static const std::string text =
      R"(anchor apple generic and certificate leaf[subject.OU] = "Q8V2LZ7HKN" and (identifier "kx.quarn.app" or )"
      R"(identifier "kx.quarn.app.xpcservice.installer" or identifier "kx.quarn.app.fsmodule.quarn" or )"
      R"(identifier "kx.quarn.app.fsmodule.quarn-local"))";
  return text;
}

const std::string& kernelExtensionSigningRequirement() {
  static const std::string text =
      R"(anchor apple generic and (certificate leaf[subject.OU] = "Q8V2LZ7HKN" or certificate leaf[subject.OU] = )"
      R"("Q8V2LZ7HKN") and info [CFBundleIdentifier] = "kx.quarn.filesystems.quarn."*)";
  return text;
}

}  // namespace quarn::daemon::Parameters
