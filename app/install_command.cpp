/*
 * Turns the chosen component names into a bit set, sends it with the force flag to the installer
 * service and maps the answer to an exit status. Exceptions while connecting, sending or waiting
 * all end in the same error message and status.
 */
#include "app/install_command.h"

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_log.h"
#include "catalogue/client_factories.h"
#include "catalogue/installer_logger_methods.h"

namespace quarn::app {

using namespace qnxpc::XPCMethod;

const std::vector<std::string>& componentNames() {
  static const std::vector<std::string> names{"privileged-helpers", "file-system-extensions", "all"};
  return names;
}

std::int64_t componentBits(const std::vector<std::string>& names) {
  std::int64_t bits = 0;
  for (const auto& name : names) {
    // Repeats are harmless and order does not matter: "all" before or after "privileged-helpers"
    // gives 3.
    if (name == "privileged-helpers") bits |= 1;
    else if (name == "file-system-extensions") bits |= 2;
    else if (name == "all") bits = 3;
  }
  return bits;
}

runtime::Async<int> runInstall(std::vector<std::string> names, bool force) {
  try {
    auto session = qnxpc::XPCClients::installer();
    Install::Input input{Install::Components(componentBits(names)), force};
    auto call = session->perform(Install::descriptor(), input);
    auto outcome = co_await std::move(call);
    if (outcome) co_return 0;
    // An empty identifier list still counts as failure and leaves nothing after the colon.
    const auto& identifiers = std::get<Install::installingComponentsFailed>(outcome.error()).identifiers;
    report(log::Level::error, fmt::format("Failed to install components: {}", fmt::join(identifiers, ", ")));
    co_return 1;
  } catch (const std::exception& error) {
    report(log::Level::error, fmt::format("Unexpected error: {}", error.what()));
  }
  co_return 255;
}

}  // namespace quarn::app
