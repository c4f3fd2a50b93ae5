/*
 * Turns prompt requests into Qt dialogs by way of view models: a model supplies the texts, the
 * widgets report clicks and edits to it, and the answer is read back from it. Alerts and the login
 * form block in exec(), so their models can live on the stack. A modeless message returns at once,
 * so its model is shared with the box.
 */
#include "disk/ui/qt_prompts.h"

#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "disk/app/alert_view_model.h"
#include "disk/app/login_form_view_model.h"
#include "disk/ui/dialog_buttons.h"
#include "disk/ui/texts.h"
#include "disk/ui/web_login_window.h"

namespace quarn::disk::ui {
namespace {

// A message box of the view model: its buttons in order, the first one the
// default and the answer to closing the box any other way.
QMessageBox* messageBox(AlertViewModel& model, QWidget* parent) {
  // The caller takes ownership: alert() through a unique_ptr, modelessMessage() through
  // delete-on-close. The click handler refers to the model, which must therefore outlive the box.
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(text(model.titleKey()));
  box->setText(text(model.titleKey()));
  box->setInformativeText(text(model.messageKey(), model.arguments()));
  std::vector<QPushButton*> buttons;
  if (model.literalButton()) {
    buttons.push_back(box->addButton(qs(*model.literalButton()), QMessageBox::AcceptRole));
  } else {
    for (const auto& key : model.buttonKeys()) buttons.push_back(box->addButton(text(key), QMessageBox::ActionRole));
  }
  // front() needs at least one button, so a model without a literal button must supply a button
  // key.
  box->setDefaultButton(buttons.front());
  box->setEscapeButton(buttons.front());
  QObject::connect(box, &QMessageBox::buttonClicked, [&model, buttons](QAbstractButton* clicked) {
    // The position in the box is the answer: with two buttons, a click on the second calls
    // press(1).
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i] == clicked) model.press(i);
  });
  return box;
}

}  // namespace

int QtPrompts::alert(const prompts::AlertRequest& request) {
  AlertViewModel model(request);
  std::unique_ptr<QMessageBox> box(messageBox(model, nullptr));
  box->exec();
  // If the model holds no result after exec(), the first button counts as the answer, in line with
  // the escape button.
  return model.result().value_or(kAlertFirstButtonReturn);
}

void QtPrompts::modelessMessage(const prompts::ModelessMessageRequest& request, std::function<void()> dismissed) {
  auto model = std::make_shared<AlertViewModel>(request);
  QMessageBox* box = messageBox(*model, nullptr);
  box->setModal(false);
  // Nobody holds the box after this function returns. Deleting it on close also drops the
  // connection below, and with it the shared model.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The box keeps its view model for as long as it lives.
  QObject::connect(box, &QMessageBox::finished, [model, dismissed] {
    if (dismissed) dismissed();
  });
  box->show();
}

prompts::LoginFormAnswer QtPrompts::loginForm(const prompts::LoginFormRequest& request) {
  LoginFormViewModel model(request);
  QDialog dialog;
  dialog.setWindowTitle(text(request.titleKey.empty() ? "TDLoginForm_0" : request.titleKey));
  auto* layout = new QVBoxLayout(&dialog);
  if (!request.messageKey.empty()) layout->addWidget(new QLabel(text(request.messageKey)));
  auto* form = new QFormLayout;
  auto* username = new QLineEdit(qs(model.username()));
  auto* password = new QLineEdit(qs(model.password()));
  password->setEchoMode(QLineEdit::Password);
  username->setObjectName("txtUsername");
  password->setObjectName("txtPassword");
  form->addRow(text("Login_Username"), username);
  form->addRow(text("Login_Password"), password);
  layout->addLayout(form);
  addOkCancelButtons(dialog, *layout, model);
  // textEdited reports user input only; the initial texts came from the model. Capturing locals by
  // reference works because exec() returns before they go out of scope.
  QObject::connect(username, &QLineEdit::textEdited, [&](const QString& t) { model.setUsername(t.toStdString()); });
  QObject::connect(password, &QLineEdit::textEdited, [&](const QString& t) { model.setPassword(t.toStdString()); });
  dialog.exec();
  // The return value of exec() is not used: the outcome is whatever the model holds.
  return model.answer();
}

prompts::WebLoginAnswer QtPrompts::webLogin(const prompts::WebLoginRequest& request) {
  return runWebLoginWindow(request);
}

}  // namespace quarn::disk::ui
