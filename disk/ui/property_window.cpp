/*
 * Builds the property window for files and folders alike from two tables, keeping just the entries
 * that fit the model's kind. Labels and buttons are stored in maps under their table names, and
 * render() uses those names to write the model's texts and button states. Clicks call the model's
 * methods, and the model's change callback leads back to render(). Lookups of an entry the folder
 * window lacks mostly end in a null check, so one code path serves both kinds.
 */
#include "disk/ui/property_window.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "disk/ui/texts.h"
#include "disk/ui/widget_state.h"

namespace quarn::disk::ui {
namespace {

using Kind = PropertyViewModel::Kind;

struct FieldRow {
  const char* name;
  const char* labelKey;
  bool folderWindow;  // the folder window has it too
};

// The form follows this order. A file window gets all 15 rows, a folder window the 11 marked true.
// render() finds labels by these names, so a name changed here alone leaves that value blank
// without an error.
constexpr FieldRow kRows[] = {
    {"fileName", "Property_Name", true},          {"localPath", "Property_LocalPath", true},
    {"filePath", "Property_ServerPath", true},    {"createUser", "Property_CreateUser", true},
    {"lastModifiedUser", "Property_LastModifiedUser", true},
    {"fileSize", "Property_Size", false},         {"createDate", "Property_CreateDate", true},
    {"lastModifiedDate", "Property_LastModifiedDate", true},
    {"uploadDate", "Property_UploadDate", false}, {"expireDate", "Property_ExpireDate", true},
    {"md5", "Property_MD5", false},               {"fileComment", "Property_Comment", true},
    {"webPublicStatus", "Property_Publication", true},
    {"webPublicAddress", "Property_Address", true}, {"lockParam", "Property_Lock", false},
};

struct ButtonRow {
  const char* name;
  const char* titleKey;
  bool folderWindow;
};

// A file window gets all seven buttons, a folder window the four marked true. The names must match
// those given to on() and show() below; a mismatch leaves a button that is visible but does
// nothing.
constexpr ButtonRow kButtons[] = {
    {"btnWebPublic", "Property_WebPublic", true},     {"btnDelivery", "Property_Delivery", true},
    {"btnCopyAddress", "Property_CopyAddress", true}, {"btnStopPublic", "Property_StopPublic", true},
    {"btnLock", "Property_LockButton", false},        {"btnReadOnly", "Property_ReadOnlyButton", false},
    {"btnUnlock", "Property_UnlockButton", false},
};

}  // namespace

PropertyWindow::PropertyWindow(std::shared_ptr<PropertyViewModel> model) : model_(std::move(model)) {
  bool folder = model_->kind() == Kind::folder;
  window_ = std::make_unique<QWidget>();
  window_->setObjectName(folder ? "TDTamberFolderPropertyWindow" : "TDTamberPropertyWindow");
  window_->setWindowTitle(text(folder ? "Property_FolderTitle" : "Property_Title"));
  auto* layout = new QVBoxLayout(window_.get());
  form_ = new QFormLayout;
  layout->addLayout(form_);
  for (const auto& row : kRows) {
    if (folder && !row.folderWindow) continue;
    auto* value = new QLabel;
    value->setObjectName(row.name);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* label = new QLabel(text(row.labelKey));
    // The name is a char pointer, so it is wrapped in a string to compare characters rather than
    // addresses. This caption is kept because render() sets its visibility apart from that of its
    // value.
    if (std::string(row.name) == "webPublicStatus") webPublicLabel_ = label;
    form_->addRow(label, value);
    fields_[row.name] = value;
  }
  auto* buttonRow = new QHBoxLayout;
  for (const auto& row : kButtons) {
    if (folder && !row.folderWindow) continue;
    auto* button = new QPushButton(text(row.titleKey));
    button->setObjectName(row.name);
    buttonRow->addWidget(button);
    buttons_[row.name] = button;
  }
  auto* close = new QPushButton(text("Property_Close"));
  buttonRow->addStretch();
  buttonRow->addWidget(close);
  layout->addLayout(buttonRow);

  // The click handler copies the method pointer, since the parameter is gone by the time a click
  // arrives. In a folder window button("btnLock") gives null, so nothing is connected for it.
  auto on = [this](const char* name, void (PropertyViewModel::*action)()) {
    if (auto* b = button(name)) QObject::connect(b, &QPushButton::clicked, [this, action] { ((*model_).*action)(); });
  };
  on("btnWebPublic", &PropertyViewModel::setWebPublic);
  on("btnDelivery", &PropertyViewModel::setDelivery);
  on("btnCopyAddress", &PropertyViewModel::copyPublicAddress);
  on("btnStopPublic", &PropertyViewModel::stopPublic);
  on("btnLock", &PropertyViewModel::goLock);
  on("btnReadOnly", &PropertyViewModel::goReadonly);
  on("btnUnlock", &PropertyViewModel::cancelLock);
  // The button only tells the model; whether the window is on screen is decided in render() from
  // windowVisible().
  QObject::connect(close, &QPushButton::clicked, [this] { model_->closeWindow(); });

  // Subscribes last, because render() relies on the maps and the caption pointer filled above. The
  // direct call then shows the model's current state.
  token_ = model_->observe([this] { render(); });
  render();
}

PropertyWindow::~PropertyWindow() { model_->unobserve(token_); }

// Gives null for a name without a row in this window, such as "md5" for a folder. Callers must
// check unless the row exists for both kinds.
QLabel* PropertyWindow::field(const std::string& name) const {
  auto found = fields_.find(name);
  return found == fields_.end() ? nullptr : found->second;
}

QPushButton* PropertyWindow::button(const std::string& name) const {
  auto found = buttons_.find(name);
  return found == buttons_.end() ? nullptr : found->second;
}

void PropertyWindow::render() {
  const auto& t = model_->texts();
  const auto& c = model_->controls();
  auto set = [this](const char* name, const QString& value) {
    if (auto* label = field(name)) label->setText(value);
  };
  set("fileName", qs(t.fileName));
  set("localPath", qs(t.localPath));
  set("filePath", qs(t.filePath));
  set("createUser", qs(t.createUser));
  set("lastModifiedUser", qs(t.lastModifiedUser));
  set("fileSize", t.fileSize.empty() ? QString()
                                     : QString("%1 %2").arg(qs(t.fileSize), text("TDTamberPropertyWindowController_11")));
  set("createDate", qs(t.createDate));
  set("lastModifiedDate", qs(t.lastModifiedDate));
  set("uploadDate", qs(t.uploadDate));
  set("expireDate", qs(t.expireDate));
  set("md5", qs(t.md5));
  set("fileComment", qs(t.fileComment));
  set("webPublicStatus", t.webPublicStatusKey.empty() ? QString() : text(t.webPublicStatusKey));
  set("webPublicAddress", qs(t.webPublicAddress));
  if (!t.lockParamKey.empty())
    set("lockParam", t.lockOwner ? QString("%1(%2)").arg(text(t.lockParamKey), qs(*t.lockOwner))
                                 : text(t.lockParamKey));

  auto show = [this](const char* name, const ButtonState& state) {
    if (auto* b = button(name)) apply(b, state);
  };
  show("btnWebPublic", c.webPublic);
  show("btnDelivery", c.delivery);
  show("btnCopyAddress", c.copyAddress);
  show("btnStopPublic", c.stopPublic);
  show("btnLock", c.lock);
  show("btnReadOnly", c.readOnly);
  show("btnUnlock", c.unlock);
  // Publication rows change visibility only in the folder window. The field() results are used
  // unchecked because both rows are marked true in kRows; marking either one false would make this
  // dereference null.
  if (model_->kind() == Kind::folder) {
    webPublicLabel_->setVisible(c.webPublicLabelVisible);
    field("webPublicStatus")->setVisible(c.webPublicStatusVisible);
    field("webPublicAddress")->setVisible(c.webPublicAddressVisible);
  }
  window_->setVisible(model_->windowVisible());
}

}  // namespace quarn::disk::ui
