/*
 * Turns a mount problem into texts, hands them to a separate program and reads the user's choice
 * back from its exit status. showAlert gets a key prefix and button names from keysOf, looks up
 * the texts in one static table and passes them to runPresenter, which blocks until the child
 * ends. openPage takes the same route with an address. A missing presenter or a LaunchError
 * becomes an empty status, which showAlert reports as AlertAnswer::other.
 */
#include "mount/alerts.h"

#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mount/host_application.h"
#include "mount/mount_log.h"
#include "platform/process/process.h"

namespace quarn::mount {
namespace {

constexpr const char* kProductName = "Quarn";
constexpr const char* kPresenterVariable = "QUARN_ALERT_PRESENTER";

// The library's "Localizable" table (English). A message's "%@" is its argument.
const std::unordered_map<std::string_view, std::string_view>& localizable() {
  // Built once, on the first call. The views point at string literals, which live as long as the
  // program, so neither keys nor texts need copying. A key is prefix, dot, name, and must match
  // what keysOf and showAlert put together, or the lookup falls back.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"installHelperTools.header", "Helper Tools Required"},
      {"installHelperTools.message", "%@ needs to install its helper tools before it can mount volumes."},
      {"installHelperTools.install", "Install"},
      {"installHelperTools.gettingStarted", "Getting Started"},
      {"installHelperTools.cancel", "Cancel"},
      {"registerFileSystemExtension.header", "File System Extension Not Found"},
      {"registerFileSystemExtension.message", "The file system extension of %@ is not registered with the system."},
      {"registerFileSystemExtension.register", "Register"},
      {"registerFileSystemExtension.gettingStarted", "Getting Started"},
      {"registerFileSystemExtension.cancel", "Cancel"},
      {"enableFileSystemExtension.header", "File System Extension Not Enabled"},
      {"enableFileSystemExtension.message", "Enable the file system extension of %@ in the system settings."},
      {"enableFileSystemExtension.systemSettings", "Open System Settings"},
      {"enableFileSystemExtension.gettingStarted", "Getting Started"},
      {"enableFileSystemExtension.cancel", "Cancel"},
      {"creatingMountPointFailed.header", "Mount Point Not Created"},
      {"creatingMountPointFailed.message", "The mount point %@ could not be created."},
      {"creatingMountPointFailed.close", "Close"},
      {"unexpectedError.header", "Unexpected Error"},
      {"unexpectedError.message", "%@ could not mount the volume."},
      {"unexpectedError.troubleshooting", "Troubleshooting"},
      {"unexpectedError.cancel", "Cancel"},
  };
  return table;
}

// A message key with its argument; the bare argument when the table has none.
std::string localizedMessage(const std::string& key, const std::string& argument) {
  auto found = localizable().find(key);
  if (found == localizable().end()) return argument;
  std::string text(found->second);
  // Only the first "%@" is replaced, so a "%@" inside the argument itself stays as it is. With
  // "/Volumes/a" the mount point text becomes "The mount point /Volumes/a could not be created."
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

// Holds parts of table keys, not texts; showAlert joins prefix, "." and button name before each
// lookup.
struct AlertKeys {
  std::string prefix;
  std::string defaultButton;
  std::string alternateButton;  // empty: none
  std::string otherButton;      // empty: none
};

AlertKeys keysOf(Alert alert) {
  switch (alert) {
    case Alert::helperTools:
      return {"installHelperTools", "install", "gettingStarted", "cancel"};
    case Alert::registerModule:
      return {"registerFileSystemExtension", "register", "gettingStarted", "cancel"};
    case Alert::enableModule:
      return {"enableFileSystemExtension", "systemSettings", "gettingStarted", "cancel"};
    case Alert::mountPoint:
      return {"creatingMountPointFailed", "close", "", ""};
    case Alert::unexpectedError:
      // Cancel sits in the alternate place here, so exit status 1 means cancel, while for the
      // three alerts with "gettingStarted" it means that button. An answer has to be read together
      // with its alert.
      return {"unexpectedError", "troubleshooting", "cancel", ""};
  }
  return {};
}

std::string pageAddress(Page page) {
  switch (page) {
    case Page::extensionsSystemSettings:
      return "quarn-settings://login-items-and-extensions/extensions";
    case Page::gettingStarted:
      return "https://quarn.invalid/help/getting-started";
    case Page::troubleshooting:
      return "https://quarn.invalid/help/troubleshooting";
  }
  return {};
}

// The presenter's exit status; nothing when there is none or it did not run.
std::optional<int> runPresenter(std::vector<std::string> arguments) {
  const char* presenter = std::getenv(kPresenterVariable);
  // A variable set to the empty string counts as unset.
  if (presenter == nullptr || *presenter == '\0') {
    mountLogger().error("%s", std::string("No way to show an alert or open a page: QUARN_ALERT_PRESENTER is not set"));
    return std::nullopt;
  }
  try {
    process::LaunchOptions options;
    options.executable = presenter;
    options.arguments = std::move(arguments);
    auto child = process::Process::launch(std::move(options));
    // Holds the calling thread until the presenter ends, for an alert as long as the user takes to
    // answer.
    auto termination = child->waitBlocking();
    // After an ending other than a normal exit the status is not a button number, so it is not
    // passed on as one.
    if (termination.reason != process::Termination::Reason::exit) return std::nullopt;
    return termination.status;
  } catch (const process::LaunchError& error) {
    mountLogger().error("Failed to run the alert presenter: %s", std::string(error.what()));
    return std::nullopt;
  }
}

}  // namespace

std::string localizedText(const std::string& key) {
  auto found = localizable().find(key);
  return found == localizable().end() ? key : std::string(found->second);
}

AlertAnswer showAlert(Alert alert, const std::string& mountPoint) {
  const auto keys = keysOf(alert);
  const auto button = [&](const std::string& name) {
    // An absent button must stay an empty string: looking it up would miss the table and show the
    // bare key, such as "creatingMountPointFailed.", as a button.
    return name.empty() ? std::string() : localizedText(keys.prefix + "." + name);
  };
  const auto icon = hostApplicationIcon();
  // The presenter reads its arguments by position, so a missing icon or button is passed as "" and
  // not left out.
  const auto status = runPresenter({"alert", icon ? icon->string() : std::string(),
                                    localizedText(keys.prefix + ".header"),
                                    localizedMessage(keys.prefix + ".message",
                                                     alert == Alert::mountPoint ? mountPoint : kProductName),
                                    button(keys.defaultButton), button(keys.alternateButton),
                                    button(keys.otherButton)});
  if (!status) return AlertAnswer::other;
  if (*status == 0) return AlertAnswer::defaultButton;
  if (*status == 1) return AlertAnswer::alternateButton;
  return AlertAnswer::other;
}

void openPage(Page page) { runPresenter({"open", pageAddress(page)}); }

}  // namespace quarn::mount
