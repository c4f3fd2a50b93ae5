/*
 * Asks the running helper for its version and blesses it again unless the answer equals the
 * shipped number. A failure answer or an exception becomes an empty optional, which matches no
 * version and so leads to a blessing. The blessing goes through the environment's call, and an
 * exception from it puts that helper on the failed list while the loop goes on.
 */
#include "services/installer/privileged_helper.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "catalogue/client_factories.h"
#include "platform/launchd/job_blessing.h"
#include "services/installer/installer_logger.h"

namespace quarn::installer {
namespace {

using namespace std::chrono_literals;

constexpr auto versionQueryTimeout = 10s;

// Why the platform refused without saying why.
class BlessingFailedWithoutError : public std::runtime_error {
public:
  BlessingFailedWithoutError() : std::runtime_error("the job blessing failed without an error") {}
};

// The first call decides for the life of the process: later blessings reuse its authorization, and
// after a failed creation the result stays null.
const launchd::Authorization* authorization() {
  static const std::optional<launchd::Authorization> shared = [] {
    std::optional<launchd::Authorization> created;
    if (int status = launchd::createAuthorization(created); status != 0) {
      installerLogger().error("Failed to create authorization: %d", status);
      created.reset();
    }
    return created;
  }();
  return shared ? &*shared : nullptr;
}

std::string describe(const qnxpc::XPCMethod::Version::Failure&) { return "bundleVersionLookupFailed"; }

}  // namespace

const PrivilegedHelper& PrivilegedHelper::daemon() {
  static const PrivilegedHelper helper(std::string(qnxpc::XPCClients::daemonIdentifier), 11,
                                       [] { return qnxpc::XPCClients::daemon(); });
  return helper;
}

const std::vector<const PrivilegedHelper*>& PrivilegedHelper::available() {
  static const std::vector<const PrivilegedHelper*> helpers{&daemon()};
  return helpers;
}

runtime::Async<std::optional<std::int64_t>> PrivilegedHelper::installedVersion(const time::Clock& clock) const {
  std::string failure;
  try {
    // The session is made inside the try as well, so a factory that throws counts as no answer.
    auto session = sessionFactory_();
    // The deadline is a moment on the passed clock, so a manually driven clock controls when it
    // falls due.
    auto call = session->perform(qnxpc::XPCMethod::Version::descriptor(), clock.now() + versionQueryTimeout,
                                 std::nullopt, clock);
    session.reset();  // the call holds it until it ends
    auto answer = co_await std::move(call);
    if (answer) co_return *answer;
    failure = describe(answer.error());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  installerLogger().error("Failed to retrieve installed version: %@", failure);
  co_return std::nullopt;
}

void PrivilegedHelper::bless() const {
  std::optional<launchd::JobBlessingError> error;
  // A refusal that comes without an error still has to end in an exception, since the caller takes
  // a normal return as success.
  if (launchd::blessJob(launchd::systemLaunchdDomain, identifier_, authorization(), error)) return;
  if (error) throw *error;
  installerLogger().error("Failed to cast error");
  throw BlessingFailedWithoutError();
}

runtime::Async<void> installPrivilegedHelpers(bool force, std::vector<std::string>& failed,
                                              const InstallEnvironment& environment) {
  for (const PrivilegedHelper* helper : PrivilegedHelper::available()) {
    if (!force) {
      auto installed = co_await helper->installedVersion(*environment.clock);
      // Equality, not order: a shipped 11 leaves a running 11 alone but replaces both 10 and 12.
      if (installed && *installed == helper->version()) {
        installerLogger().info("Privileged helper %s is up to date", helper->identifier());
        continue;
      }
    }
    try {
      environment.bless(*helper);
      installerLogger().notice("Sucessfully installed privileged helper %s", helper->identifier());
    } catch (const std::exception& error) {
      installerLogger().error("Failed to install privileged helper %s: %@", helper->identifier(), error.what());
      failed.push_back(helper->identifier());
    }
  }
}

}  // namespace quarn::installer
