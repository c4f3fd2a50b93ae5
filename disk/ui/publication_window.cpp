/*
 * Builds the web-publication form and binds it to its model in both directions. User edits go
 * straight to the model's setters, and the model's change callback runs render(), which writes the
 * whole state back into the controls. Because render() touches the same controls that report
 * edits, it silences the mode list and the date field while it refills them. The controls keep no
 * state of their own that matters: what the model holds replaces it at the next render.
 */
#include "disk/ui/publication_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidget>

#include "disk/ui/texts.h"
#include "disk/ui/widget_state.h"

namespace quarn::disk::ui {
namespace {

using Mode = PublicationViewModel::Mode;

// Month and day go through unsigned because the std::chrono types convert explicitly to that and
// not to int.
QDate toQDate(const CalendarDay& day) {
  return QDate(static_cast<int>(day.value.year()), static_cast<int>(static_cast<unsigned>(day.value.month())),
               static_cast<int>(static_cast<unsigned>(day.value.day())));
}

// The inverse of toQDate(): year, month and day are joined in that order, so 2024, 3 and 5 become
// 2024/3/5.
CalendarDay fromQDate(const QDate& date) {
  return {std::chrono::year{date.year()} / date.month() / date.day()};
}

}  // namespace

PublicationWindow::PublicationWindow(std::shared_ptr<PublicationViewModel> model) : model_(std::move(model)) {
  window_ = std::make_unique<QWidget>();
  window_->setObjectName("webPublicWindow");
  window_->setWindowTitle(text("WebPublic_Title"));
  auto* outer = new QHBoxLayout(window_.get());
  auto* main = new QWidget;
  auto* form = new QFormLayout(main);
  outer->addWidget(main, 1);

  path_ = new QLabel;
  path_->setObjectName("txtPathForWebpublic");
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  form->addRow(path_);
  mode_ = new QComboBox;
  mode_->setObjectName("selectMode");
  form->addRow(text("WebPublic_Mode"), mode_);

  useLimitCount_ = new QCheckBox;
  limitCount_ = new QLineEdit;
  limitCount_->setObjectName("txtLimitCount");
  form->addRow(useLimitCount_, limitCount_);
  useLimitDate_ = new QCheckBox(text("WebPublic_LimitDate"));
  limitDate_ = new QDateEdit;
  limitDate_->setObjectName("txtLimitDate");
  limitDate_->setCalendarPopup(true);
  limitDate_->setDisplayFormat("yyyy/MM/dd");
  // Set before dateChanged is connected, so any adjustment of the field's date to this limit is
  // not sent to the model as a user's edit.
  limitDate_->setMaximumDate(toQDate(CalendarDay::latest()));
  form->addRow(useLimitDate_, limitDate_);
  usePassword_ = new QCheckBox(text("WebPublic_Password"));
  password_ = new QLineEdit;
  password_->setObjectName("txtWebpublicPassword");
  generate_ = new QPushButton(text("WebPublic_Generate"));
  auto* passwordRow = new QHBoxLayout;
  passwordRow->addWidget(password_);
  passwordRow->addWidget(generate_);
  form->addRow(usePassword_, passwordRow);
  comment_ = new QLineEdit;
  comment_->setObjectName("txtWebpublicComment");
  form->addRow(text("WebPublic_Comment"), comment_);
  afterSendMail_ = new QCheckBox;
  hideSubFolder_ = new QCheckBox;
  form->addRow(afterSendMail_);
  form->addRow(hideSubFolder_);
  publish_ = new QPushButton(text("WebPublic_Go"));
  publish_->setObjectName("btnGoWebPublic");
  form->addRow(publish_);

  mailView_ = new QWidget;
  mailView_->setObjectName("viewWebpublicMailaddress");
  // render() passes this width to windowWidth(), so a fixed 240 keeps the result independent of
  // how the layout would stretch the view.
  mailView_->setFixedWidth(240);
  auto* mail = new QVBoxLayout(mailView_);
  useMailAuth_ = new QCheckBox(text("WebPublic_MailAuth"));
  limitMailAddress_ = new QCheckBox(text("WebPublic_LimitMailAddress"));
  mail->addWidget(useMailAuth_);
  mail->addWidget(limitMailAddress_);
  // Each handler captures its own copy of i, so the model learns which address was edited; a
  // reference would outlive the loop variable.
  for (std::size_t i = 0; i < mails_.size(); ++i) {
    mails_[i] = new QLineEdit;
    mails_[i]->setObjectName(QString("txtWebpublicMail%1").arg(i));
    mail->addWidget(mails_[i]);
    QObject::connect(mails_[i], &QLineEdit::textEdited,
                     [this, i](const QString& t) { model_->setMailAddress(i, t.toStdString()); });
  }
  outer->addWidget(mailView_);

  // The mode is read from the item's data, not its position: with the publication item hidden,
  // delivery sits at index 0. The activated signal comes only from the user's choice, not from
  // setCurrentIndex().
  QObject::connect(mode_, &QComboBox::activated, [this](int index) {
    model_->selectMode(static_cast<Mode>(mode_->itemData(index).toInt()));
  });
  // The toggled and dateChanged signals also fire for changes made in code, while textEdited
  // reports the user's typing alone. A new control's signal must be chosen with render() in mind.
  QObject::connect(useLimitCount_, &QCheckBox::toggled, [this](bool on) { model_->setUseLimitCount(on); });
  QObject::connect(limitCount_, &QLineEdit::textEdited, [this](const QString& t) { model_->setLimitCount(t.toStdString()); });
  QObject::connect(useLimitDate_, &QCheckBox::toggled, [this](bool on) { model_->setUseLimitDate(on); });
  QObject::connect(limitDate_, &QDateEdit::dateChanged, [this](const QDate& d) { model_->setLimitDate(fromQDate(d)); });
  QObject::connect(usePassword_, &QCheckBox::toggled, [this](bool on) { model_->setUsePassword(on); });
  QObject::connect(password_, &QLineEdit::textEdited, [this](const QString& t) { model_->setPassword(t.toStdString()); });
  QObject::connect(generate_, &QPushButton::clicked, [this] { model_->makePassword(); });
  QObject::connect(comment_, &QLineEdit::textEdited, [this](const QString& t) { model_->setComment(t.toStdString()); });
  QObject::connect(afterSendMail_, &QCheckBox::toggled, [this](bool on) { model_->setAfterSendMail(on); });
  QObject::connect(hideSubFolder_, &QCheckBox::toggled, [this](bool on) { model_->setHideSubFolder(on); });
  QObject::connect(useMailAuth_, &QCheckBox::toggled, [this](bool on) { model_->setUseMailAuth(on); });
  QObject::connect(limitMailAddress_, &QCheckBox::toggled, [this](bool on) { model_->setLimitMailAddress(on); });
  QObject::connect(publish_, &QPushButton::clicked, [this] { model_->goWebpublic(); });

  // Every control must exist before this point, since render() writes to all of them without null
  // checks.
  token_ = model_->observe([this] { render(); });
  render();
}

// The callback holds this object's pointer and the model is shared, so the subscription must end
// with the window.
PublicationWindow::~PublicationWindow() { model_->unobserve(token_); }

void PublicationWindow::render() {
  const auto& m = *model_;
  path_->setText(m.itemPath() ? qs(*m.itemPath()) : text("AppDelegate_24"));
  {
    // The list is rebuilt each time because the model decides which modes are offered. The blocker
    // keeps the index changes caused by clearing and adding from being signalled.
    QSignalBlocker block(mode_);
    mode_->clear();
    if (m.publicationItemVisible()) mode_->addItem(text("WebPublic_Publication"), static_cast<int>(Mode::publication));
    if (m.deliveryItemVisible()) mode_->addItem(text("Common_Delivery"), static_cast<int>(Mode::delivery));
    // findData() gives -1 when the current mode is not among the offered items; the list then
    // keeps the selection left by the rebuild.
    int index = mode_->findData(static_cast<int>(m.mode()));
    if (index >= 0) mode_->setCurrentIndex(index);
  }
  apply(useLimitCount_, m.useLimitCount());
  apply(limitCount_, m.limitCount());
  apply(useLimitDate_, m.useLimitDate());
  {
    // Without the blocker, setDate() would emit dateChanged and call the model's setLimitDate()
    // from within its own change callback.
    QSignalBlocker block(limitDate_);
    limitDate_->setDate(toQDate(m.limitDate()));
  }
  apply(usePassword_, m.usePassword());
  apply(password_, m.password());
  apply(generate_, m.generatePassword());
  apply(comment_, m.comment());
  apply(afterSendMail_, m.afterSendMail());
  apply(hideSubFolder_, m.hideSubFolder());
  apply(useMailAuth_, m.useMailAuth());
  apply(limitMailAddress_, m.limitMailAddress());
  for (std::size_t i = 0; i < mails_.size(); ++i) apply(mails_[i], m.mailAddresses()[i]);
  mailView_->setVisible(m.mailViewVisible());
  // The window keeps its origin and height; only the width follows the mail view.
  window_->resize(static_cast<int>(m.windowWidth(mailView_->width())), window_->height());
  window_->setVisible(m.windowVisible());
}

}  // namespace quarn::disk::ui
