#pragma once
// The small floating window that says what the application waits for; it
// follows its view model (shown, hidden, raised, its message).

#include <memory>

#include "disk/app/connecting_window_view_model.h"

class QLabel;
class QWidget;

namespace quarn::disk::ui {

class ConnectingWindow {
public:
  explicit ConnectingWindow(ConnectingWindowViewModel& model);
  ~ConnectingWindow();
  QWidget* widget() const { return window_.get(); }

private:
  void render();

  ConnectingWindowViewModel& model_;
  ViewModel::Token token_ = 0;
  std::unique_ptr<QWidget> window_;
  QLabel* message_ = nullptr;
  std::uint64_t raised_ = 0;
};

}  // namespace quarn::disk::ui
