// The settings window driven through its widgets, as a user would: add a
// connection, type its name and server, test it against Apache mod_dav, and
// save it with OK.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include "disk/app/tests/app_fixture.h"
#include "disk/ui/settings_window.h"
#include "disk/ui/tests/qt_test_support.h"
#include "disk/texts/localized_texts.h"
#include "disk/ui/texts.h"
#include "tests/support/apache_server.h"

namespace quarn::disk::ui::testing {
namespace {

// setText alone does not emit textEdited, so the signals a user would cause are emitted by hand:
// first the edit, which updates the model, then the end of editing.
void type(QLineEdit* field, const QString& value) {
  field->setText(value);
  emit field->textEdited(value);
  emit field->editingFinished();
}

class SettingsWindowWidgets : public disk::testing::AppTest {
protected:
  // The profile and the list of names are stored before launch() so that the application starts
  // with one connection, "Office". Without Apache the skip leaves SetUp at once, and neither the
  // server nor the application is started.
  void SetUp() override {
    application();
    AppTest::SetUp();
    if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
    server_ = std::make_unique<quarn::testing::ApacheServer>();
    profile("Office", server_->baseURL() + "/public/").saveConnectInfo();
    saveNames({"Office"});
    launch();
    model_->attach(delegate);
  }

  template <class T>
  T* widget(const char* name) {
    // Finds widgets by object name, so renaming one in the window fails here with the name in the
    // message.
    auto* found = window_->widget()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  std::unique_ptr<quarn::testing::ApacheServer> server_;
  // Members are initialised in order of declaration, before SetUp runs. The window builds widgets
  // in its constructor, so the application has to come before it, and so does the model it
  // observes.
  QApplication& application_ = application();  // before any widget
  std::shared_ptr<SettingsViewModel> model_ = std::make_shared<SettingsViewModel>();
  std::unique_ptr<SettingsWindow> window_ = std::make_unique<SettingsWindow>(model_);
};

TEST_F(SettingsWindowWidgets, AddEditTestAndSaveAConnection) {
  // The placeholder row is translated, and the check against kNewConnectionName below holds for
  // the English text.
  setCurrentLanguage(Language::english);
  model_->wakeup();
  QWidget* w = window_->widget();
  ASSERT_TRUE(w->isVisible());
  auto* table = widget<QListWidget>("TableConnectList");
  ASSERT_EQ(table->count(), 1);
  EXPECT_EQ(table->currentRow(), 0);
  EXPECT_EQ(widget<QLineEdit>("txtConnectionName")->text(), "Office");
  EXPECT_FALSE(widget<QLineEdit>("txtMountPoint")->isEnabled());
  screenshot(w, "settings_window");

  widget<QPushButton>("addNewInfo")->click();
  ASSERT_EQ(table->count(), 2);
  EXPECT_EQ(table->item(1)->text(), kNewConnectionName);
  EXPECT_EQ(table->currentRow(), 1);
  type(widget<QLineEdit>("txtConnectionName"), "Archive");
  EXPECT_EQ(widget<QLineEdit>("txtMountPoint")->text().toStdString(), (folder.path() / "volumes" / "Archive").string())
      << "the mount point follows the name";
  type(widget<QLineEdit>("txtRemoteURL"), QString::fromStdString(server_->baseURL() + "/public/"));

  // Picking the other row refuses nothing here but must go through the view
  // model: the name is saved first.
  auto before = server_->accessLog().size();
  // The answer has to be scripted before the click, because the click raises the alert and waits
  // for it.
  prompts->script(1000);
  widget<QPushButton>("putConnectTest")->click();
  EXPECT_EQ(alertKeys().back(), "AppDelegate_53");
  EXPECT_GT(server_->accessLog().size(), before) << "tested against the server";
  screenshot(w, "settings_window_new_connection");

  widget<QPushButton>("submit")->click();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(table->item(1)->text(), "Archive");
  // Loads the connection from storage instead of asking the window, which shows that OK really
  // saved it.
  auto saved = TDConnectionInfo::loadConnectInfo("Archive");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->RemoteURL, server_->baseURL() + "/public/");
  EXPECT_EQ(delegate->conInfoList().count("Archive"), 1u);
}

TEST_F(SettingsWindowWidgets, ARefusedRowKeepsTheSelectionOnTheEditedRow) {
  model_->wakeup();
  profile("Home", server_->baseURL() + "/public/").saveConnectInfo();
  model_->addNewInfo();
  // The new row 1 takes the name that row 0 already has, which sets up the refusal.
  type(widget<QLineEdit>("txtConnectionName"), "Office");
  auto* table = widget<QListWidget>("TableConnectList");
  prompts->script(1000);
  // Setting the row from code emits currentRowChanged as a click does, so the window's handler
  // puts the question to the model.
  table->setCurrentRow(0);
  EXPECT_EQ(alertKeys().back(), "AppDelegate_54");
  EXPECT_EQ(table->currentRow(), 1) << "the view model refused: the edited row stays selected";
  EXPECT_EQ(widget<QLineEdit>("txtConnectionName")->text(), "Office");
}

class MenuTexts : public disk::testing::AppTest {};

// The status menu's entries are keys of the localisation table: a key the
// table lacks would show as the bare key.
TEST_F(MenuTexts, EveryEntryOfTheStatusMenuHasATextInBothLanguages) {
  launch();
  // Refreshes the entries as opening the menu would; the check for an empty list then keeps the
  // loop from passing without testing anything.
  delegate->statusMenu().menuWillOpen(StatusMenuViewModel::Menu::status);
  ASSERT_FALSE(delegate->statusMenu().items().empty());
  for (const auto& entry : delegate->statusMenu().items()) {
    // Entries without a key, such as plain separators, have nothing to look up.
    if (entry.titleKey.empty()) continue;
    SCOPED_TRACE(entry.titleKey);
    EXPECT_TRUE(textForKey(entry.titleKey, Language::english));
    EXPECT_TRUE(textForKey(entry.titleKey, Language::japanese));
  }
}

}  // namespace
}  // namespace quarn::disk::ui::testing
