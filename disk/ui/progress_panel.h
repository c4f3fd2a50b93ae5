#pragma once
// The floating upload progress panel: the file's name, the bar and
// "(<percent>% <text>)"; shown once its view model is visible, gone for good
// when it is closed.

#include <QString>
#include <memory>

#include "disk/app/progress_view_model.h"

class QLabel;
class QProgressBar;
class QWidget;

namespace quarn::disk::ui {

class ProgressPanel {
public:
  explicit ProgressPanel(std::shared_ptr<ProgressViewModel> model);
  ~ProgressPanel();
  QWidget* widget() const { return window_.get(); }
  bool closed() const { return model_->closed(); }
  // The percentage text as shown.
  static QString percentText(const ProgressViewModel& model);

private:
  void render();

  std::shared_ptr<ProgressViewModel> model_;
  ViewModel::Token token_ = 0;
  std::unique_ptr<QWidget> window_;
  QLabel* fileName_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* count_ = nullptr;
};

}  // namespace quarn::disk::ui
