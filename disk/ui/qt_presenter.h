#pragma once
// The presenter of the application core on Qt: the status item, the
// connecting window, the log-file panel, the certificate chooser, progress
// panels, the Option (Alt) key and the end of the application.

#include <list>
#include <memory>

#include "disk/app/presenter.h"

namespace quarn::disk::ui {

class StatusItem;
class ConnectingWindow;
class ProgressPanel;

class QtPresenter : public AppPresenter {
public:
  QtPresenter();
  ~QtPresenter() override;

  void showStatusItem(StatusMenuViewModel& menu) override;
  void bindConnectingWindow(ConnectingWindowViewModel& window) override;
  std::optional<std::filesystem::path> chooseLogFile(const SavePanelRequest& request) override;
  void runCertificateChooser(CertificateChooserViewModel& chooser) override;
  void showProgress(std::shared_ptr<ProgressViewModel> progress) override;
  bool isOptionKeyHeld() override;
  void terminate() override;

  // Closes the status item, the connecting window and the progress panels:
  // they follow view models of the application, so they go before it.
  void closeWindows();

  StatusItem* statusItem() const { return statusItem_.get(); }
  bool terminated() const { return terminated_; }

private:
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<ConnectingWindow> connecting_;
  std::list<std::unique_ptr<ProgressPanel>> progress_;
  bool terminated_ = false;
};

}  // namespace quarn::disk::ui
