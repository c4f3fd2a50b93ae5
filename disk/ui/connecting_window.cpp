/*
 * Keeps a small always-on-top window in step with its model. The constructor subscribes render()
 * to the model's changes and calls it once for the starting state; the destructor ends the
 * subscription, whose callback holds this object's pointer.
 */
#include "disk/ui/connecting_window.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "disk/ui/texts.h"

namespace quarn::disk::ui {

ConnectingWindow::ConnectingWindow(ConnectingWindowViewModel& model) : model_(model) {
  window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  window_->setWindowTitle(text("Common_Title"));
  auto* layout = new QVBoxLayout(window_.get());
  message_ = new QLabel;
  message_->setObjectName("processMessageLabel");
  message_->setMinimumWidth(280);
  layout->addWidget(message_);
  token_ = model_.observe([this] { render(); });
  render();
}

ConnectingWindow::~ConnectingWindow() { model_.unobserve(token_); }

void ConnectingWindow::render() {
  message_->setText(model_.messageKey().empty() ? QString() : text(model_.messageKey()));
  if (!model_.visible()) {
    window_->hide();
    return;
  }
  window_->show();
  // Raises the window only when the count has moved since the last render, so a mere message
  // change does not lift it again.
  if (model_.raiseCount() != raised_) {
    raised_ = model_.raiseCount();
    window_->raise();
  }
}

}  // namespace quarn::disk::ui
