/*
 * Builds the settings form and keeps it in step with its view model in both directions. An edit
 * goes through edited(), which reads the complete form and gives it to the model; the model then
 * notifies the window, and render() writes the model's state back to the widgets. Rules such as
 * which fields are enabled stay in the model, so the widgets hold no decisions of their own. A new
 * field has to be wired in four places: the constructor's layout, its signal connections, read()
 * and render().
 */
#include "disk/ui/settings_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "disk/ui/texts.h"
#include "disk/ui/widget_state.h"

namespace quarn::disk::ui {
namespace {

// The field has no parent yet; the layout it is added to hands it to that layout's widget, which
// then deletes it. The object name is the handle by which findChild can look it up.
QLineEdit* lineEdit(const char* name, bool secret = false) {
  auto* field = new QLineEdit;
  field->setObjectName(name);
  if (secret) field->setEchoMode(QLineEdit::Password);
  return field;
}

QCheckBox* checkBox(const char* name, const char* key) {
  auto* box = new QCheckBox(text(key));
  box->setObjectName(name);
  return box;
}

void setChecked(QAbstractButton* button, bool checked) {
  // Mutes the button's own toggled signal, which fires for changes made by code too. Without this,
  // writing the model's value would call edited() while the form is only partly rendered.
  QSignalBlocker block(button);
  button->setChecked(checked);
}

}  // namespace

// The order matters: widgets first, then their signals, then the observer, and last the first
// render, since render() touches nearly all the widgets and would meet null pointers earlier.
SettingsWindow::SettingsWindow(std::shared_ptr<SettingsViewModel> model) : model_(std::move(model)) {
  window_ = std::make_unique<QWidget>();
  window_->setObjectName("window");
  window_->setWindowTitle(text("Settings_Title"));
  auto* outer = new QVBoxLayout(window_.get());
  auto* body = new QHBoxLayout;
  outer->addLayout(body);

  auto* left = new QVBoxLayout;
  table_ = new QListWidget;
  table_->setObjectName("TableConnectList");
  table_->setMaximumWidth(200);
  left->addWidget(table_);
  auto* rowButtons = new QHBoxLayout;
  auto* add = new QPushButton(text("Settings_Add"));
  add->setObjectName("addNewInfo");
  auto* remove = new QPushButton(text("Settings_Delete"));
  remove->setObjectName("deleteInfo");
  rowButtons->addWidget(add);
  rowButtons->addWidget(remove);
  left->addLayout(rowButtons);
  body->addLayout(left);

  tabs_ = new QTabWidget;
  tabs_->setObjectName("viewOptionTab");
  body->addWidget(tabs_, 1);
  hint_ = new QLabel;
  hint_->setObjectName("hint");
  hint_->setWordWrap(true);
  hint_->setAlignment(Qt::AlignCenter);
  // The tabs and the hint have the same stretch and share one place, as render() shows just one of
  // them.
  body->addWidget(hint_, 1);

  auto* connection = new QWidget;
  auto* form = new QFormLayout(connection);
  name_ = lineEdit("txtConnectionName");
  remoteURL_ = lineEdit("txtRemoteURL");
  saveID_ = checkBox("saveID", "Settings_SaveID");
  username_ = lineEdit("txtUsername");
  savePassword_ = checkBox("savePassword", "Settings_SavePassword");
  password_ = lineEdit("txtPassword", true);
  chengeMountPoint_ = checkBox("chengeMountPoint", "Settings_ChangeMountPoint");
  mountPoint_ = lineEdit("txtMountPoint");
  form->addRow(text("Settings_Name"), name_);
  form->addRow(text("Settings_RemoteURL"), remoteURL_);
  // The check box takes the label's place in the row, beside the field it belongs to.
  form->addRow(saveID_, username_);
  form->addRow(savePassword_, password_);
  form->addRow(chengeMountPoint_, mountPoint_);
  tabs_->addTab(connection, text("Settings_Tab_Connection"));

  auto* proxy = new QWidget;
  auto* proxyForm = new QFormLayout(proxy);
  useProxy_ = checkBox("isUseProxy", "Settings_UseProxy");
  proxyAuto_ = new QRadioButton(text("Settings_ProxyAuto"));
  proxyManual_ = new QRadioButton(text("Settings_ProxyManual"));
  auto* choice = new QButtonGroup(proxy);
  // The ids match the values of proxyChoice: 0 for automatic, 1 for manual.
  choice->addButton(proxyAuto_, 0);
  choice->addButton(proxyManual_, 1);
  auto* choiceRow = new QHBoxLayout;
  choiceRow->addWidget(proxyAuto_);
  choiceRow->addWidget(proxyManual_);
  proxyHost_ = lineEdit("txtProxyHost");
  proxyPort_ = lineEdit("txtProxyPort");
  proxyAuth_ = checkBox("isProxyAuthentication", "Settings_ProxyAuth");
  proxyUsername_ = lineEdit("txtProxyUsername");
  proxyPassword_ = lineEdit("txtProxyPassword", true);
  proxyForm->addRow(useProxy_);
  proxyForm->addRow(choiceRow);
  proxyForm->addRow(text("Settings_ProxyHost"), proxyHost_);
  proxyForm->addRow(text("Settings_ProxyPort"), proxyPort_);
  proxyForm->addRow(proxyAuth_);
  proxyForm->addRow(text("Settings_Username"), proxyUsername_);
  proxyForm->addRow(text("Settings_Password"), proxyPassword_);
  tabs_->addTab(proxy, text("Settings_Tab_Proxy"));

  auto* options = new QWidget;
  auto* optionsForm = new QFormLayout(options);
  divideSize_ = new QComboBox;
  divideSize_->setObjectName("selectDivideSize");
  // The model stores the position, not the text, so the order carries meaning: "100 MB" is index
  // 2. Reordering the sizes would change what existing settings select.
  for (const char* size : {"10 MB", "50 MB", "100 MB", "500 MB"}) divideSize_->addItem(size);
  useCert_ = checkBox("isUseCert", "Settings_UseCert");
  selectCert_ = new QPushButton;
  selectCert_->setObjectName("btnSelectCert");
  allowSelfsign_ = checkBox("isAllowSelfsign", "Settings_AllowSelfsign");
  autoMount_ = checkBox("isAutoMount", "Settings_AutoMount");
  autoMountWait_ = lineEdit("txtAutoMountWait");
  deviceID_ = new QLabel;
  deviceID_->setObjectName("txtDeviceID");
  deviceID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  optionsForm->addRow(text("Settings_DivideSize"), divideSize_);
  optionsForm->addRow(useCert_, selectCert_);
  optionsForm->addRow(allowSelfsign_);
  optionsForm->addRow(autoMount_);
  optionsForm->addRow(text("Settings_AutoMountWait"), autoMountWait_);
  optionsForm->addRow(text("Settings_DeviceID"), deviceID_);
  tabs_->addTab(options, text("Settings_Tab_Options"));

  auto* buttons = new QHBoxLayout;
  auto* test = new QPushButton(text("Settings_Test"));
  test->setObjectName("putConnectTest");
  auto* cancel = new QPushButton(text("Common_Button_Cancel"));
  cancel->setObjectName("cancel");
  auto* ok = new QPushButton(text("Common_Button_OK"));
  ok->setObjectName("submit");
  buttons->addWidget(test);
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  outer->addLayout(buttons);

  // Every edit hands the whole form to the view model, which applies the
  // switches' rules and tells the window to render.
  for (QLineEdit* field : {name_, remoteURL_, username_, password_, mountPoint_, proxyHost_, proxyPort_,
                           proxyUsername_, proxyPassword_, autoMountWait_}) {
    // textEdited fires for typing but not for setText, so texts written by render() do not come
    // back as edits.
    QObject::connect(field, &QLineEdit::textEdited, [this] { edited(); });
    // Fires on Return or when the field loses focus, so the model hears of a finished entry
    // separately from the single keystrokes.
    QObject::connect(field, &QLineEdit::editingFinished, [this] { model_->textDidEndEditing(); });
  }
  for (QAbstractButton* box : std::initializer_list<QAbstractButton*>{
           saveID_, savePassword_, chengeMountPoint_, useProxy_, proxyAuto_, proxyManual_, proxyAuth_, useCert_,
           allowSelfsign_, autoMount_})
    QObject::connect(box, &QAbstractButton::toggled, [this] { edited(); });
  QObject::connect(divideSize_, &QComboBox::activated, [this] { edited(); });
  QObject::connect(tabs_, &QTabWidget::currentChanged, [this](int tab) {
    // The comparison passes on only a tab the model does not have yet.
    if (tab != model_->selectedTab()) model_->selectTab(tab);
  });
  QObject::connect(table_, &QListWidget::currentRowChanged, [this](int row) {
    // Row -1 means that nothing is selected, and a row equal to the model's needs no decision.
    if (row < 0 || (model_->selectedRow() && static_cast<int>(*model_->selectedRow()) == row)) return;
    // The view model decides; until then the old row stays selected.
    render();
    // The model may ask the user before it answers, so the render above has already put the old
    // row back. For example, with row 1 being edited and row 0 clicked, the list returns to row 1;
    // the render below moves it to row 0 only if the model accepted.
    model_->shouldSelectRow(row);
    render();
  });
  QObject::connect(add, &QPushButton::clicked, [this] { model_->addNewInfo(); });
  QObject::connect(remove, &QPushButton::clicked, [this] { model_->deleteInfo(); });
  QObject::connect(test, &QPushButton::clicked, [this] { model_->putConnectTest(); });
  QObject::connect(selectCert_, &QPushButton::clicked, [this] { model_->putSelectCert(); });
  QObject::connect(ok, &QPushButton::clicked, [this] { model_->submit(); });
  QObject::connect(cancel, &QPushButton::clicked, [this] { model_->cancel(); });

  // The callback captures this, so the token is kept for the destructor to end the observation.
  token_ = model_->observe([this] { render(); });
  window_->resize(720, 420);
  render();
}

// The model is shared and can outlive the window; a callback left behind would render into
// destroyed widgets.
SettingsWindow::~SettingsWindow() { model_->unobserve(token_); }

// Takes a snapshot of the whole form. Fields missing here would reach the model with their default
// values on every edit, whichever widget was changed. Texts, the port and the wait included, are
// passed on as typed, without any check.
ConnectionFields SettingsWindow::read() const {
  ConnectionFields f;
  f.connectionName = name_->text().toStdString();
  f.remoteURL = remoteURL_->text().toStdString();
  f.saveID = saveID_->isChecked();
  f.username = username_->text().toStdString();
  f.savePassword = savePassword_->isChecked();
  f.password = password_->text().toStdString();
  f.chengeMountPoint = chengeMountPoint_->isChecked();
  f.mountPoint = mountPoint_->text().toStdString();
  f.isUseProxy = useProxy_->isChecked();
  // Only the manual button is consulted, so the choice reads as 0 when neither button is checked.
  f.proxyChoice = proxyManual_->isChecked() ? 1 : 0;
  f.proxyHost = proxyHost_->text().toStdString();
  f.proxyPort = proxyPort_->text().toStdString();
  f.isProxyAuthentication = proxyAuth_->isChecked();
  f.proxyUsername = proxyUsername_->text().toStdString();
  f.proxyPassword = proxyPassword_->text().toStdString();
  f.divideSizeIndex = divideSize_->currentIndex();
  f.isUseCert = useCert_->isChecked();
  f.isAllowSelfsign = allowSelfsign_->isChecked();
  f.isAutoMount = autoMount_->isChecked();
  f.autoMountWait = autoMountWait_->text().toStdString();
  return f;
}

void SettingsWindow::edited() { model_->editFields(read()); }

void SettingsWindow::render() {
  const auto& m = *model_;
  {
    // Clearing, filling and selecting all change the current row; unblocked, they would run the
    // row handler and ask the model to switch connections.
    QSignalBlocker block(table_);
    auto rows = m.rows();
    // The list is refilled only if it differs from the model's rows. The count is compared first,
    // which keeps rows[i] in range in the loop below. A placeholder shown in translation differs
    // from its row name, so such a list is refilled and translated again on each render.
    bool same = table_->count() == static_cast<int>(rows.size());
    for (int i = 0; same && i < table_->count(); ++i) same = table_->item(i)->text() == qs(rows[i]);
    if (!same) {
      table_->clear();
      for (const auto& row : rows) table_->addItem(qs(row));
    }
    // The unsaved row's placeholder name reads in the user's language.
    for (int i = 0; i < table_->count(); ++i)
      if (rows[static_cast<std::size_t>(i)] == kNewConnectionName) table_->item(i)->setText(text("Settings_NewConnection"));
    // Without a selected row, -1 clears the selection in the list.
    table_->setCurrentRow(m.selectedRow() ? static_cast<int>(*m.selectedRow()) : -1);
  }
  {
    // Keeps the tab handler from running for a change that came from the model.
    QSignalBlocker block(tabs_);
    tabs_->setCurrentIndex(m.selectedTab());
  }
  tabs_->setVisible(m.tabViewVisible());
  // Where the fields are hidden the user learns why and what to do.
  hint_->setText(text(m.rows().empty() ? "Settings_NoConnection" : "Settings_Mounted"));
  hint_->setVisible(!m.tabViewVisible());

  const auto& f = m.fields();
  const auto& e = m.enabled();
  // Typing leads back here through edited(), and a plain setText would move the cursor to the end
  // of the field after each keystroke.
  setTextKeepingCursor(name_, f.connectionName);
  setTextKeepingCursor(remoteURL_, f.remoteURL);
  setChecked(saveID_, f.saveID);
  setTextKeepingCursor(username_, f.username);
  username_->setEnabled(e.username);
  setChecked(savePassword_, f.savePassword);
  setTextKeepingCursor(password_, f.password);
  password_->setEnabled(e.password);
  setChecked(chengeMountPoint_, f.chengeMountPoint);
  setTextKeepingCursor(mountPoint_, f.mountPoint);
  mountPoint_->setEnabled(e.mountPoint);
  setChecked(useProxy_, f.isUseProxy);
  setChecked(proxyAuto_, f.proxyChoice != 1);
  setChecked(proxyManual_, f.proxyChoice == 1);
  proxyAuto_->setEnabled(e.proxyChoice);
  proxyManual_->setEnabled(e.proxyChoice);
  setTextKeepingCursor(proxyHost_, f.proxyHost);
  setTextKeepingCursor(proxyPort_, f.proxyPort);
  proxyHost_->setEnabled(e.proxyHostPort);
  proxyPort_->setEnabled(e.proxyHostPort);
  setChecked(proxyAuth_, f.isProxyAuthentication);
  proxyAuth_->setEnabled(e.proxyAuthentication);
  setTextKeepingCursor(proxyUsername_, f.proxyUsername);
  setTextKeepingCursor(proxyPassword_, f.proxyPassword);
  proxyUsername_->setEnabled(e.proxyCredentials);
  proxyPassword_->setEnabled(e.proxyCredentials);
  {
    QSignalBlocker block(divideSize_);
    // An index outside the list shows the first size: with four sizes, both -1 and 4 give 0. The
    // next edit of any field then hands that 0 to the model, as read() takes the index from the
    // box.
    divideSize_->setCurrentIndex(f.divideSizeIndex >= 0 && f.divideSizeIndex < divideSize_->count() ? f.divideSizeIndex : 0);
  }
  setChecked(useCert_, f.isUseCert);
  selectCert_->setEnabled(e.selectCert);
  selectCert_->setText(text(m.certButtonTitleKey()));
  setChecked(allowSelfsign_, f.isAllowSelfsign);
  setChecked(autoMount_, f.isAutoMount);
  setTextKeepingCursor(autoMountWait_, f.autoMountWait);
  deviceID_->setText(qs(m.deviceID()));
  // Comes last, so that a window being opened appears with its contents already up to date.
  window_->setVisible(m.windowVisible());
}

}  // namespace quarn::disk::ui
