/*
 * Declares a window that shares ownership of its model and stays subscribed to it from
 * construction to destruction. The model's callback calls render(), which refreshes every control
 * at once.
 */
#pragma once
// The web-publication window, a skin over PublicationViewModel: every
// control shows the view model's state and hands the user's edits back.

#include <array>
#include <memory>

#include "disk/views/publication_view_model.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace quarn::disk::ui {

class PublicationWindow {
public:
  explicit PublicationWindow(std::shared_ptr<PublicationViewModel> model);
  ~PublicationWindow();
  QWidget* widget() const { return window_.get(); }
  void render();

private:
  std::shared_ptr<PublicationViewModel> model_;
  ViewModel::Token token_ = 0;
  // Owns the top-level widget, and through Qt's parent links all the controls below, which must
  // not be deleted separately. Being declared after model_, it is destroyed first, so the click
  // and edit handlers never outlast the model they use.
  std::unique_ptr<QWidget> window_;
  QLabel* path_ = nullptr;
  QComboBox* mode_ = nullptr;
  QCheckBox* useLimitCount_ = nullptr;
  QLineEdit* limitCount_ = nullptr;
  QCheckBox* useLimitDate_ = nullptr;
  QDateEdit* limitDate_ = nullptr;
  QCheckBox* usePassword_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* generate_ = nullptr;
  QLineEdit* comment_ = nullptr;
  QCheckBox* afterSendMail_ = nullptr;
  QCheckBox* hideSubFolder_ = nullptr;
  QWidget* mailView_ = nullptr;
  QCheckBox* useMailAuth_ = nullptr;
  QCheckBox* limitMailAddress_ = nullptr;
  std::array<QLineEdit*, kMailAddressFields> mails_{};
  QPushButton* publish_ = nullptr;
};

}  // namespace quarn::disk::ui
