#pragma once
// Puts a view model's control state into a widget without echoing it back as
// a user edit (signals blocked), and without moving the cursor of a text
// field whose text did not change.

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QSignalBlocker>

#include "disk/ui/texts.h"
#include "disk/views/controls.h"

namespace quarn::disk::ui {

inline void setTextKeepingCursor(QLineEdit* field, const std::string& value) {
  QString text = QString::fromStdString(value);
  if (field->text() != text) field->setText(text);
}

inline void apply(QCheckBox* box, const CheckBoxState& state) {
  QSignalBlocker block(box);
  box->setVisible(state.visible);
  box->setEnabled(state.enabled);
  box->setChecked(state.checked);
  if (!state.titleKey.empty()) box->setText(text(state.titleKey));
}

inline void apply(QLineEdit* field, const TextFieldState& state) {
  QSignalBlocker block(field);
  field->setVisible(state.visible);
  field->setEnabled(state.enabled);
  setTextKeepingCursor(field, state.text);
}

inline void apply(QAbstractButton* button, const ButtonState& state) {
  button->setVisible(state.visible);
  button->setEnabled(state.enabled);
  if (!state.titleKey.empty()) button->setText(text(state.titleKey));
}

}  // namespace quarn::disk::ui
