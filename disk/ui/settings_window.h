#pragma once
// The connection settings window, a skin over SettingsViewModel: the list of
// connections on the left, the selected connection's fields in tabs. Picking
// another row asks the view model first; the selection shown is always the
// view model's.

#include <memory>

#include "disk/views/settings_view_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

namespace quarn::disk::ui {

class SettingsWindow {
public:
  explicit SettingsWindow(std::shared_ptr<SettingsViewModel> model);
  ~SettingsWindow();
  QWidget* widget() const { return window_.get(); }
  void render();

private:
  ConnectionFields read() const;
  void edited();

  std::shared_ptr<SettingsViewModel> model_;
  ViewModel::Token token_ = 0;
  std::unique_ptr<QWidget> window_;
  QListWidget* table_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLabel* hint_ = nullptr;  // in the tabs' place while they are hidden
  QLineEdit* name_ = nullptr;
  QLineEdit* remoteURL_ = nullptr;
  QCheckBox* saveID_ = nullptr;
  QLineEdit* username_ = nullptr;
  QCheckBox* savePassword_ = nullptr;
  QLineEdit* password_ = nullptr;
  QCheckBox* chengeMountPoint_ = nullptr;
  QLineEdit* mountPoint_ = nullptr;
  QCheckBox* useProxy_ = nullptr;
  QRadioButton* proxyAuto_ = nullptr;
  QRadioButton* proxyManual_ = nullptr;
  QLineEdit* proxyHost_ = nullptr;
  QLineEdit* proxyPort_ = nullptr;
  QCheckBox* proxyAuth_ = nullptr;
  QLineEdit* proxyUsername_ = nullptr;
  QLineEdit* proxyPassword_ = nullptr;
  QComboBox* divideSize_ = nullptr;
  QCheckBox* useCert_ = nullptr;
  QPushButton* selectCert_ = nullptr;
  QCheckBox* allowSelfsign_ = nullptr;
  QCheckBox* autoMount_ = nullptr;
  QLineEdit* autoMountWait_ = nullptr;
  QLabel* deviceID_ = nullptr;
};

}  // namespace quarn::disk::ui
