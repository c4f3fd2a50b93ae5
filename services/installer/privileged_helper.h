#pragma once
// Privileged helpers: launchd jobs of the system domain that this service
// installs by job blessing unless the running one reports the shipped
// version. The only helper is the mount daemon.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/time/clock.h"
#include "services/installer/install_environment.h"
#include "xpc/xpc_session.h"

namespace quarn::installer {

class PrivilegedHelper {
public:
  using SessionFactory = std::function<std::shared_ptr<qnxpc::XPCSession>()>;

  PrivilegedHelper(std::string identifier, std::int64_t version, SessionFactory sessionFactory)
      : identifier_(std::move(identifier)), version_(version), sessionFactory_(std::move(sessionFactory)) {}

  // "kx.quarn.app.launchservice.daemon", version 11.
  static const PrivilegedHelper& daemon();
  static const std::vector<const PrivilegedHelper*>& available();

  const std::string& identifier() const { return identifier_; }
  std::int64_t version() const { return version_; }

  // The version the running helper reports to "version" within 10 seconds of
  // `clock`; nothing (logged) when it does not.
  runtime::Async<std::optional<std::int64_t>> installedVersion(const time::Clock& clock) const;

  // Installs the helper's job from this service's bundle. Throws the reason.
  void bless() const;

private:
  std::string identifier_;
  std::int64_t version_;
  SessionFactory sessionFactory_;
};

// Installs each available helper that is not up to date (every one when
// forced); appends the identifier of each that fails to `failed`.
runtime::Async<void> installPrivilegedHelpers(bool force, std::vector<std::string>& failed,
                                              const InstallEnvironment& environment);

}  // namespace quarn::installer
