#pragma once
// The file or folder property window, a skin over PropertyViewModel: the
// item's properties as text, and the publication, lock and read-only buttons
// the view model shows.

#include <map>
#include <memory>
#include <string>

#include "disk/views/property_view_model.h"

class QFormLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace quarn::disk::ui {

class PropertyWindow {
public:
  explicit PropertyWindow(std::shared_ptr<PropertyViewModel> model);
  ~PropertyWindow();
  QWidget* widget() const { return window_.get(); }
  // A value label by its field name ("fileName", "lockParam", ...).
  QLabel* field(const std::string& name) const;
  QPushButton* button(const std::string& name) const;
  void render();

private:
  std::shared_ptr<PropertyViewModel> model_;
  ViewModel::Token token_ = 0;
  std::unique_ptr<QWidget> window_;
  QFormLayout* form_ = nullptr;
  std::map<std::string, QLabel*> fields_;
  std::map<std::string, QPushButton*> buttons_;
  QLabel* webPublicLabel_ = nullptr;
};

}  // namespace quarn::disk::ui
