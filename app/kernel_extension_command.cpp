/*
 * Each command opens a session to the daemon, awaits one reply and turns it into an exit status.
 * An exception on the way is reported as text in both output formats, so standard output then
 * stays empty. With a reply in hand, the JSON branch returns before the failure codes are looked
 * at, which is why a refused load exits 0 there and 2 in text form. Load first has to locate the
 * enclosing bundle and pick the extension folder by the system's major version.
 */
#include "app/kernel_extension_command.h"

#include <exception>

#include <fmt/format.h>

#include "app/app_log.h"
#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "foundation/result_line.h"
#include "platform/bundle/bundle.h"
#include "platform/system/system_version.h"
#include "platform/xpc/service_launcher.h"

namespace quarn::app {
namespace {

using namespace qnxpc;
using namespace qnxpc::XPCMethod;

constexpr int unexpected = 255;

int unexpectedError(const std::exception& error) {
  report(log::Level::error, fmt::format("Unexpected error: {}", error.what()));
  return unexpected;
}

// The JSON result line; a failed write is reported like a failed request.
template <class Success, class Failure>
int writeJSON(const Outcome<Success, Failure>& outcome) {
  try {
    // Success and failure answers alike give 0 here; a caller reads the difference from the line
    // itself.
    foundation::encodeResult<Success, Failure>(outcome);
    return 0;
  } catch (const std::exception& error) {
    return unexpectedError(error);
  }
}

// "bundleDamaged", "unloadFailed(-603947007)".
std::string describe(const LoadKernelExtensionError& error) {
  // The last branch takes whatever alternative is not named above it, so a new one added to the
  // variant needs its own branch to get its own text.
  return std::visit(
      [](const auto& failure) -> std::string {
        using T = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<T, LoadKernelExtensionErrors::bundleNotFound>) return "bundleNotFound";
        else if constexpr (std::is_same_v<T, LoadKernelExtensionErrors::bundleDamaged>) return "bundleDamaged";
        else if constexpr (std::is_same_v<T, LoadKernelExtensionErrors::unloadFailed>) return fmt::format("unloadFailed({})", failure._0);
        else if constexpr (std::is_same_v<T, LoadKernelExtensionErrors::loadFailed>) return fmt::format("loadFailed({})", failure._0);
        else return "initializingSystemInformationFailed";
      },
      error);
}

}  // namespace

std::optional<std::filesystem::path> fileSystemBundle() {
  auto path = xpc::mainBundlePath();
  // From /v/quarn.fs/Contents/Resources/quarn.app the three steps give Resources, Contents and
  // then /v/quarn.fs.
  for (int level = 0; level < 3; ++level) path = path.parent_path();
  // Any folder opens as a bundle; a file-system bundle has its Contents.
  if (!bundle::Bundle::open(path) || !std::filesystem::is_directory(path / "Contents")) return std::nullopt;
  return path;
}

// Major version 15 selects Contents/Extensions/15/quarn.kext; the true argument makes it a
// directory URL, which ends in a slash.
URL kernelExtensionURL(const std::filesystem::path& bundle, int version) {
  return URL::fileURL(bundle / "Contents" / "Extensions" / std::to_string(version) / "quarn.kext", true);
}

runtime::Async<int> runCheck(OutputFormat format) {
  // Declared outside the try block so that formatting happens after it and only the request's
  // exceptions are caught there.
  Outcome<KernelExtensionState, Never> state;
  try {
    auto session = XPCClients::daemon();
    auto call = session->perform(CheckKernelExtension::descriptor());
    state = co_await std::move(call);
  } catch (const std::exception& error) {
    co_return unexpectedError(error);
  }
  if (format == OutputFormat::json) co_return writeJSON(state);
  std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, KernelExtensionStates::loaded>) {
          report(log::Level::defaultLevel, fmt::format("Kernel extension loaded: {}, {}", value.identifier, value.version));
        } else if constexpr (std::is_same_v<T, KernelExtensionStates::invalid>) {
          report(log::Level::defaultLevel,
                 fmt::format("Kernel extension loaded, but needs to be reloaded: {}", value.identifier));
        } else {
          report(log::Level::defaultLevel, "Kernel extension not loaded");
        }
      },
      *state);
  // Not loaded and needing a reload are valid answers too, so a script must read the text or JSON
  // to tell them apart.
  co_return 0;
}

runtime::Async<int> runLoad(OutputFormat format) {
  // Without the surrounding bundle there is no URL to send, so the command ends with 255 before
  // contacting the daemon, in JSON format too.
  auto bundle = fileSystemBundle();
  if (!bundle) {
    report(log::Level::error,
           fmt::format("Failed to locate the file system bundle three folders above {}", xpc::mainBundlePath().string()));
    co_return unexpected;
  }
  const URL location = kernelExtensionURL(*bundle, system::systemVersion().major);
  Outcome<void, LoadKernelExtensionError> outcome;
  try {
    auto session = XPCClients::daemon();
    auto call = session->perform(LoadKernelExtension::descriptor(), location);
    outcome = co_await std::move(call);
  } catch (const std::exception& error) {
    co_return unexpectedError(error);
  }
  if (format == OutputFormat::json) co_return writeJSON(outcome);
  if (outcome) co_return 0;
  const auto& error = outcome.error();
  // Null for the other failure kinds, hence the test of load before each use of its code.
  const auto* load = std::get_if<LoadKernelExtensionErrors::loadFailed>(&error);
  if (load && load->_0 == refusedBySystemPolicy) {
    report(log::Level::error,
           "Kernel extension cannot be loaded due to a macOS system policy. The kernel extension might require user "
           "approval.");
    co_return 2;
  }
  // Two failures mean the same to the user: loadFailed with code -603947002, and bundleNotFound.
  if ((load && load->_0 == kernelExtensionNotFound) ||
      std::holds_alternative<LoadKernelExtensionErrors::bundleNotFound>(error)) {
    report(log::Level::error, "Kernel extension not found. Please use a version of Quarn that supports this version of macOS.");
    co_return 1;
  }
  report(log::Level::error, fmt::format("Failed to load kernel extension: {}", describe(error)));
  co_return unexpected;
}

runtime::Async<int> runUnload(OutputFormat format) {
  Outcome<void, UnloadKernelExtensionError> outcome;
  try {
    auto session = XPCClients::daemon();
    auto call = session->perform(UnloadKernelExtension::descriptor());
    outcome = co_await std::move(call);
  } catch (const std::exception& error) {
    co_return unexpectedError(error);
  }
  if (format == OutputFormat::json) co_return writeJSON(outcome);
  if (outcome) co_return 0;
  const auto code = std::get<UnloadKernelExtensionErrors::unloadFailed>(outcome.error())._0;
  // -603947007 is the in-use code and gives 1; -603947002, which load treats as not found, has no
  // special meaning here and gives 16.
  if (code == kernelExtensionInUse) {
    report(log::Level::error, "Kernel extension cannot be unloaded. Please unmount all Quarn volumes and try again.");
    co_return 1;
  }
  report(log::Level::error, fmt::format("Failed to unload kernel extension: {}", code));
  co_return 16;
}

}  // namespace quarn::app
