#pragma once
// The OK and Cancel row at the foot of a modal dialog: each tells the view
// model first (ok(), cancel()), then accepts or rejects the dialog. The model
// and the dialog outlive the row (the dialog runs with exec()).

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>

#include "disk/ui/texts.h"

namespace quarn::disk::ui {

template <class Model>
void addOkCancelButtons(QDialog& dialog, QBoxLayout& layout, Model& model) {
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(text("Common_Button_OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(text("Common_Button_Cancel"), QDialogButtonBox::RejectRole);
  layout.addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, [&dialog, &model] {
    model.ok();
    dialog.accept();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, [&dialog, &model] {
    model.cancel();
    dialog.reject();
  });
}

}  // namespace quarn::disk::ui
