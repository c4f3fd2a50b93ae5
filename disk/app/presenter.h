#pragma once
// What the application core asks of its front end (the presenter): the Qt
// skin implements it, tests use a scripted presenter. Message boxes, the
// login form, the web login and the modeless messages go through
// platform/prompts (the skin installs a prompts::Prompts as well); everything
// here is the rest. Every call comes on the main thread; the modal calls
// return when the user answered.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "disk/app/certificate_chooser_view_model.h"
#include "disk/app/connecting_window_view_model.h"
#include "disk/app/progress_view_model.h"
#include "disk/app/status_menu_view_model.h"

namespace quarn::disk {

// The save panel for choosing the log file.
struct SavePanelRequest {
  std::filesystem::path folder;   // where the panel opens
  std::string titleKey;           // "AppDelegate_66"
  std::string proposedName;       // "tamberdisk.log"
};

class AppPresenter {
public:
  virtual ~AppPresenter() = default;

  // Launch: shows the status item with this menu (kept for the whole run).
  virtual void showStatusItem(StatusMenuViewModel& menu) = 0;
  // Launch: the connecting window, shown and hidden through its view model.
  virtual void bindConnectingWindow(ConnectingWindowViewModel& window) = 0;
  // Modal: the chosen file, or nothing when the user cancelled.
  virtual std::optional<std::filesystem::path> chooseLogFile(const SavePanelRequest& request) = 0;
  // Modal: returns once the chooser ended (chooser.code() is set); a
  // presenter that cannot show it calls chooser.cancel().
  virtual void runCertificateChooser(CertificateChooserViewModel& chooser) = 0;
  // A new upload progress panel; it follows the view model until closed.
  virtual void showProgress(std::shared_ptr<ProgressViewModel> progress) = 0;
  // Whether the Option (Alt) key is held at this moment.
  virtual bool isOptionKeyHeld() = 0;
  // The application may end now (the quit sequence finished).
  virtual void terminate() = 0;
};

}  // namespace quarn::disk
