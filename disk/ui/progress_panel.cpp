/*
 * Draws upload progress from a shared model in a floating window. The constructor builds the
 * widgets before it subscribes, because render() uses them all; the destructor unsubscribes, as
 * the shared model may outlive the panel.
 */
#include "disk/ui/progress_panel.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>

#include "disk/ui/texts.h"

namespace quarn::disk::ui {

ProgressPanel::ProgressPanel(std::shared_ptr<ProgressViewModel> model) : model_(std::move(model)) {
  window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  window_->setWindowTitle(text("Common_Title"));
  auto* layout = new QVBoxLayout(window_.get());
  fileName_ = new QLabel;
  bar_ = new QProgressBar;
  // The bar counts tenths of a percent, so 99.7 shows as 99.7.
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  count_ = new QLabel;
  layout->addWidget(fileName_);
  layout->addWidget(bar_);
  layout->addWidget(count_);
  window_->setMinimumWidth(320);
  token_ = model_->observe([this] { render(); });
  render();
}

ProgressPanel::~ProgressPanel() { model_->unobserve(token_); }

QString ProgressPanel::percentText(const ProgressViewModel& model) {
  // The first arg() fills %1 and the second %2, while the lone percent sign stays: 45 gives "(45%
  // " and then the text.
  return QString("(%1% %2)").arg(model.percentShown()).arg(text(model.textKey()));
}

void ProgressPanel::render() {
  fileName_->setText(qs(model_->fileName()));
  // Rounds to the nearest step, so a product just under 997 is not cut to 996.
  bar_->setValue(static_cast<int>(std::lround(model_->barValue() * 10)));
  count_->setText(percentText(*model_));
  if (model_->visible() && !model_->closed())
    window_->show();
  else
    window_->hide();
}

}  // namespace quarn::disk::ui
