/*
 * Carries out the application core's requests with Qt windows and dialogs. The windows live in
 * owning members, so they stay until replaced or closed by closeWindows(), while the file dialog
 * blocks until answered.
 */
#include "disk/ui/qt_presenter.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>

#include "disk/ui/certificate_chooser.h"
#include "disk/ui/connecting_window.h"
#include "disk/ui/progress_panel.h"
#include "disk/ui/status_item.h"
#include "disk/ui/texts.h"

namespace quarn::disk::ui {

QtPresenter::QtPresenter() = default;
// Defined here, where the window classes are complete: the header only declares them, and
// unique_ptr needs the full type to delete.
QtPresenter::~QtPresenter() = default;

void QtPresenter::showStatusItem(StatusMenuViewModel& menu) { statusItem_ = std::make_unique<StatusItem>(menu); }

void QtPresenter::bindConnectingWindow(ConnectingWindowViewModel& window) {
  connecting_ = std::make_unique<ConnectingWindow>(window);
}

std::optional<std::filesystem::path> QtPresenter::chooseLogFile(const SavePanelRequest& request) {
  QString proposed = QString::fromStdString((request.folder / request.proposedName).string());
  QString chosen = QFileDialog::getSaveFileName(nullptr, text(request.titleKey), proposed, QString(), nullptr,
                                                QFileDialog::DontConfirmOverwrite);
  // A cancelled dialog returns an empty string.
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

void QtPresenter::runCertificateChooser(CertificateChooserViewModel& chooser) { ui::runCertificateChooser(chooser); }

void QtPresenter::showProgress(std::shared_ptr<ProgressViewModel> progress) {
  // Closed panels are freed when the next one is shown, not at the moment they close.
  progress_.remove_if([](const std::unique_ptr<ProgressPanel>& panel) { return panel->closed(); });
  progress_.push_back(std::make_unique<ProgressPanel>(std::move(progress)));
}

bool QtPresenter::isOptionKeyHeld() {
  return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
}

void QtPresenter::closeWindows() {
  progress_.clear();
  connecting_.reset();
  statusItem_.reset();
}

void QtPresenter::terminate() {
  // QCoreApplication::exit does nothing while no event loop runs; the flag still records the
  // request.
  terminated_ = true;
  QCoreApplication::exit(0);
}

}  // namespace quarn::disk::ui
