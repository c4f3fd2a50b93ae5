#pragma once
// Job blessing, the caller's side: asks the system's launchd (quarn-launchd,
// root) to install a privileged helper that ships inside the calling program's
// bundle, Contents/Library/LaunchServices/<label>, as the job <label> of the
// system domain, replacing an installed one.
//
// The root side (job_blessing_server.h) decides by the caller's uid, which
// the kernel gives it (root or a member of the group "admin"), and by its
// signed identity: the caller's bundle must declare the helper
// (SMPrivilegedExecutables) and the helper must name the caller as an
// authorised client (SMAuthorizedClients). An authorization therefore holds
// nothing here; callers create one first as the platform's call expects.
//
// Wire: one connection to the Mach-service socket jobBlessingService per
// blessing; the caller writes "bless <domain> <label>\n" and reads "ok\n" or
// "error <reason>\n".

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::launchd {

inline constexpr std::string_view systemLaunchdDomain = "kSMDomainSystemLaunchd";
inline constexpr std::string_view jobBlessingService = "kx.quarn.launchd.job-blessing";
// Longest request line the root side reads.
inline constexpr std::size_t maximumBlessingRequest = 512;

// Why a blessing failed: refused by the root side (its reason), or the root
// side could not be reached or answered nonsense.
class JobBlessingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Authorization {};

// 0 and an authorization; kept as a status for callers that report it.
int createAuthorization(std::optional<Authorization>& authorization);

// Installs and loads the helper `label` of the calling program. True on
// success; false with `error` set otherwise. `authorization` may be null.
bool blessJob(std::string_view domain, std::string_view label, const Authorization* authorization,
              std::optional<JobBlessingError>& error);

}  // namespace quarn::launchd
