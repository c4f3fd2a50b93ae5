// Each window is built on the test display (qt_test_support.h), bound to its
// view model, and shown to follow it: the view model's state appears in the widgets, and the user's
// clicks and edits reach the view model. Screenshots of each window are
// written to the build folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "disk/app/certificate_chooser_view_model.h"
#include "disk/app/connecting_window_view_model.h"
#include "disk/app/progress_view_model.h"
#include "disk/app/status_menu_view_model.h"
#include "disk/ui/certificate_chooser.h"
#include "disk/ui/connecting_window.h"
#include "disk/ui/progress_panel.h"
#include "disk/ui/property_window.h"
#include "disk/ui/publication_window.h"
#include "disk/ui/qt_main_loop.h"
#include "disk/ui/qt_front_end.h"
#include "disk/ui/qt_prompts.h"
#include "disk/ui/status_item.h"
#include "disk/ui/tests/qt_test_support.h"
#include "disk/ui/texts.h"
#include "disk/views/tests/scripted_volume.h"
#include "disk/views/tests/view_test_support.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk::ui::testing {
namespace {

using disk::testing::OneVolume;
using disk::testing::PromptingTest;
using disk::testing::ScriptedVolume;

// Finds a descendant of any depth by type and object name. A miss is reported with the name and
// comes back as null; EXPECT is used because gtest's ASSERT macros cannot stand in a function that
// returns a value.
template <class T>
T* child(QWidget* window, const char* name) {
  auto* found = window->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Runs `act` on the modal dialog Qt opens next, once it is shown.
// Each retry is a fresh timer holding only the action, so nothing keeps
// itself alive once the modal window was found.
void actOnModalWhenShown(std::function<void(QWidget*)> act) {
  // No modal widget is active until the dialog has been shown, so a null answer only means "not
  // yet" and leads to another look 10 ms later. Once one is found, `act` runs a single time and no
  // further timer is started.
  if (QWidget* modal = QApplication::activeModalWidget()) {
    act(modal);
    return;
  }
  QTimer::singleShot(10, [act] { actOnModalWhenShown(act); });
}

// Call this before the code that opens the dialog: that code blocks in the dialog's own event loop
// until an answer is given. The zero timer cannot fire inside this call; it waits for the next
// event loop to run, which is the dialog's, and so `act` works on the dialog from within.
void onNextModal(std::function<void(QWidget*)> act) {
  QTimer::singleShot(0, [act] { actOnModalWhenShown(act); });
}

// Every test gets a temporary mount with one folder and one file, a scripted volume over it and a
// publication view model on that same volume. What a window does through the view model can
// therefore be read back from `volume_`.
class Windows : public PromptingTest {
protected:
  void SetUp() override {
    // This comes first because Qt cannot create a widget before the application object exists.
    application();
    PromptingTest::SetUp();
    // Creating the subfolder also creates `mount_` itself, which the output stream for file.txt on
    // the next line would not do.
    std::filesystem::create_directories(mount_ + "/folder");
    std::ofstream(mount_ + "/file.txt") << "x";
  }

  // Keep these members in this order. Each initializer uses the one before it: the path comes from
  // the folder, the volume from the path, the view model from the volume. Destruction runs in
  // reverse, so the folder on disk goes last.
  quarn::testing::TemporaryDirectory folder_{"quarn-windows"};
  std::string mount_ = (folder_.path() / "Office").string();
  std::shared_ptr<ScriptedVolume> volume_ = std::make_shared<ScriptedVolume>(mount_);
  std::shared_ptr<PublicationViewModel> publication_ =
      std::make_shared<PublicationViewModel>(std::make_shared<OneVolume>(volume_));
};

// Takes one publication from the hidden window through a refused count to a successful send,
// checking both the widgets and the view model on the way.
TEST_F(Windows, ThePublicationWindowFollowsItsViewModelAndPublishes) {
  setCurrentLanguage(Language::english);
  PublicationWindow window(publication_);
  QWidget* w = window.widget();
  EXPECT_FALSE(w->isVisible());

  // The volume's settings are in place before the view model chooses a mode and opens the window;
  // the single delivery mode and the states of the boxes are checked against this setup.
  volume_->container->collectionDeliveryFileNotVisible = true;
  volume_->mail = {false, false, false};
  publication_->settingWebPublicWindow(true);
  publication_->setItemPath(mount_ + "/folder");
  ASSERT_TRUE(publication_->chengemode());
  publication_->openWebPublicWindow();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(child<QLabel>(w, "txtPathForWebpublic")->text().toStdString(), mount_ + "/folder");
  auto* mode = child<QComboBox>(w, "selectMode");
  ASSERT_EQ(mode->count(), 1) << "only the delivery item is offered";
  EXPECT_EQ(mode->itemText(0), text("Common_Delivery"));
  EXPECT_TRUE(child<QWidget>(w, "viewWebpublicMailaddress")->isHidden());
  // The check boxes are told apart by their translated caption, not by object name, so the
  // language set at the top must stay the same for the whole test.
  auto boxes = w->findChildren<QCheckBox*>();
  auto box = [&](const char* key) -> QCheckBox* {
    for (auto* b : boxes)
      if (b->text() == text(key)) return b;
    ADD_FAILURE() << key;
    return nullptr;
  };
  EXPECT_TRUE(box("AppDelegate_45")->isChecked());
  EXPECT_FALSE(box("AppDelegate_45")->isEnabled());
  screenshot(w, "publication_window");

  // The user's edits reach the view model.
  box("AppDelegate_43")->click();
  EXPECT_TRUE(publication_->useLimitCount().checked);
  auto* count = child<QLineEdit>(w, "txtLimitCount");
  count->setFocus();
  count->setText("0");
  // QLineEdit emits textEdited only for typing by the user, not for setText. The signal is sent by
  // hand so that the view model hears of the change as it would from the keyboard.
  emit count->textEdited("0");
  EXPECT_EQ(publication_->limitCount().text, "0");

  // Publishing refuses the count, then sends once it is fixed.
  answerAlerts(1);
  // click() runs the connected handlers before it returns. The answer to the alert must therefore
  // be ready beforehand, and the key of the alert just shown can be read straight afterwards.
  child<QPushButton>(w, "btnGoWebPublic")->click();
  EXPECT_EQ(alertKeys().back(), "AppDelegate_32");
  EXPECT_TRUE(w->isVisible());
  count->setText("3");
  emit count->textEdited("3");
  answerAlerts(1);
  child<QPushButton>(w, "btnGoWebPublic")->click();
  EXPECT_EQ(alertKeys().back(), "AppDelegate_39");
  // One record after two clicks shows that the refused count of 0 sent nothing and that only the
  // count of 3 went out. ASSERT also protects the index in the next lines.
  ASSERT_EQ(volume_->published.size(), 1u);
  EXPECT_EQ(volume_->published[0].downloadCount, 3);
  EXPECT_TRUE(volume_->published[0].uploadFileNotVisible);
  EXPECT_FALSE(w->isVisible()) << "cleared and hidden after the publication";
  EXPECT_EQ(child<QLabel>(w, "txtPathForWebpublic")->text(), text("AppDelegate_24"));
}

// Two windows of different kinds share the publication view model. The file window is followed
// through an unlock, the folder window through a change of its record while it is open.
TEST_F(Windows, ThePropertyWindowsShowTheRecordAndTheButtonsTheViewModelAllows) {
  setCurrentLanguage(Language::english);
  std::vector<std::string> copied;
  auto file = std::make_shared<PropertyViewModel>(PropertyViewModel::Kind::file, publication_,
                                                  [&](const std::string& t) { copied.push_back(t); });
  auto folder = std::make_shared<PropertyViewModel>(PropertyViewModel::Kind::folder, publication_, nullptr);
  PropertyWindow fileWindow(file);
  PropertyWindow folderWindow(folder);

  TDTamberPropertyParameter p;
  p.relativePath = "/file.txt";
  p.fileName = "file.txt";
  p.localPath = mount_ + "/file.txt";
  p.fileSize = 1234567;
  p.lockState = 2;
  p.lockOwner = "alice";
  p.isLockOwnerMe = true;
  p.allowPublic = true;
  // This default record is what the volume answers when the window reloads. It differs from `p`,
  // which is locked by alice, so the changed lock text after the unlock shows that the window took
  // the volume's record and did not keep its own.
  volume_->properties["/file.txt"] = TDTamberPropertyParameter{};
  file->setTdfs(volume_);
  file->setTpp(p);
  file->show();
  QWidget* w = fileWindow.widget();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(fileWindow.field("fileSize")->text(), "1,234,567 " + text("TDTamberPropertyWindowController_11"));
  EXPECT_EQ(fileWindow.field("lockParam")->text(), text("TDTamberPropertyWindowController_1") + "(alice)");
  // isHidden() tells whether this widget itself was hidden, whatever the state of its parents.
  // Here lock state 2 with the user as owner leaves Unlock on offer and takes Lock away.
  EXPECT_FALSE(fileWindow.button("btnUnlock")->isHidden());
  EXPECT_TRUE(fileWindow.button("btnLock")->isHidden());
  EXPECT_TRUE(fileWindow.button("btnWebPublic")->isHidden());
  screenshot(w, "file_property_window");

  // Unlocking goes to the volume and reloads the window from it.
  fileWindow.button("btnUnlock")->click();
  // The whole list is compared, so the order counts: the unlock has to precede the read, or the
  // window would reload the old state.
  EXPECT_EQ(volume_->calls, (std::vector<std::string>{"setUnlock /file.txt", "getTamberProperty /file.txt"}));
  EXPECT_EQ(fileWindow.field("lockParam")->text(), text("TDTamberPropertyWindowController_0"));
  EXPECT_FALSE(fileWindow.button("btnLock")->isHidden());

  TDTamberPropertyParameter f;
  f.isDirectory = true;
  f.relativePath = "/folder";
  f.fileName = "folder";
  f.localPath = mount_ + "/folder";
  f.publicAddress = "https://dav.example/pub/1";
  f.webPubParam = WebPublicParameter{};
  // With `report` set, the address and its copy button stay hidden although the record has a
  // public address. The second setTpp below clears the flag and allows publishing, and the open
  // window must follow without another show().
  f.report = true;
  folder->setTpp(f);
  folder->show();
  EXPECT_EQ(folderWindow.field("lockParam"), nullptr) << "the folder window has no lock part";
  EXPECT_TRUE(folderWindow.field("webPublicAddress")->isHidden());
  EXPECT_TRUE(folderWindow.button("btnCopyAddress")->isHidden());
  screenshot(folderWindow.widget(), "folder_property_window");
  f.report = false;
  f.allowPublic = true;
  folder->setTpp(f);
  EXPECT_FALSE(folderWindow.field("webPublicAddress")->isHidden());
  EXPECT_EQ(folderWindow.field("webPublicStatus")->text(), text("TDTamberPropertyWindowController_3"));
  EXPECT_FALSE(folderWindow.button("btnStopPublic")->isHidden());
}

TEST_F(Windows, TheStatusMenuListsConnectionsWithCheckMarksAndRunsTheChosenEntry) {
  setCurrentLanguage(Language::english);
  StatusMenuViewModel model;
  std::vector<std::string> chosen;
  int opened = 0;
  // The first callback counts menu openings, the second notes the chosen entry. Connections carry
  // a literal title and the fixed entries only a text key, which is why the list at the end reads
  // "Home" and then "Menu_Settings".
  model.bind([&](StatusMenuViewModel::Menu) { ++opened; },
             [&](const MenuEntry& entry) { chosen.push_back(entry.title.empty() ? entry.titleKey : entry.title); });
  // The checks below address entries by position. Entry 0, a separator with a title key, is
  // expected to carry the connection submenu; entry 2 is the checked start-at-login item.
  model.setItems({{MenuAction::separator, "Menu_Connections", "", true, false},
                  {MenuAction::showSettings, "Menu_Settings", "", true, false},
                  {MenuAction::toggleAutoStart, "Menu_AutoStart", "", true, true},
                  {MenuAction::separator, "", "", true, false},
                  {MenuAction::quit, "Menu_Quit", "", true, false}});
  model.setConnectionItems({{MenuAction::connect, "", "Office", true, true}, {MenuAction::connect, "", "Home", true, false}});

  if (display()) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the test display runs a tray";
  }
  StatusItem item(model);
  // Either form will do here, since both menus are reached through the item itself and not through
  // the tray or the window.
  ASSERT_TRUE(item.window() || item.trayIcon());
  if (item.trayIcon()) {
    EXPECT_TRUE(item.trayIcon()->isVisible());
  }
  QMenu* connections = item.connectionMenu();
  ASSERT_EQ(connections->actions().size(), 2);
  EXPECT_EQ(connections->actions()[0]->text(), "Office");
  EXPECT_TRUE(connections->actions()[0]->isChecked());
  EXPECT_FALSE(connections->actions()[1]->isChecked());
  auto statusActions = item.menu()->actions();
  ASSERT_EQ(statusActions.size(), 5);
  EXPECT_EQ(statusActions[0]->menu(), connections);
  EXPECT_TRUE(statusActions[2]->isChecked()) << "start at login";

  // Opening a menu asks the view model to refresh; a mount shows at once.
  emit connections->aboutToShow();
  EXPECT_EQ(opened, 1);
  model.setConnectionItems({{MenuAction::connect, "", "Office", true, true}, {MenuAction::connect, "", "Home", true, true}});
  // The actions are asked for again after the update, here and for the status menu below, so that
  // the test does not depend on action pointers surviving a change of the items.
  EXPECT_TRUE(connections->actions()[1]->isChecked());
  connections->actions()[1]->trigger();
  statusActions = item.menu()->actions();
  statusActions[1]->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"Home", "Menu_Settings"}));
  // The menu has not been popped up, so it is given its proper size before it is drawn into the
  // screenshot.
  item.menu()->adjustSize();
  screenshot(item.menu(), "status_menu");
  screenshot(connections, "connection_menu");
}

TEST_F(Windows, WithoutATrayASmallMainWindowCarriesTheStatusMenu) {
  setCurrentLanguage(Language::english);
  StatusMenuViewModel model;
  model.bind([](StatusMenuViewModel::Menu) {}, [](const MenuEntry&) {});
  model.setItems({{MenuAction::showSettings, "Menu_Settings", "", true, false},
                  {MenuAction::quit, "Menu_Quit", "", true, false}});
  // `forceWindow` selects the window even where a tray is available, so this path is tested on the
  // same display as the tray icon.
  StatusItem item(model, /*forceWindow=*/true);
  ASSERT_NE(item.window(), nullptr);
  EXPECT_EQ(item.trayIcon(), nullptr);
  EXPECT_TRUE(item.window()->isVisible());
  auto bar = item.window()->menuBar()->actions();
  ASSERT_EQ(bar.size(), 1);
  EXPECT_EQ(bar[0]->menu(), item.menu());
  EXPECT_EQ(item.menu()->actions()[0]->text(), text("Menu_Settings"));
  screenshot(item.window(), "status_window");
}

// The quit sequence can end before the main loop starts (a quit chosen while
// launching); the front end's run then returns at once.
TEST_F(Windows, AQuitThatEndedBeforeTheMainLoopEndsTheRun) {
  static char name[] = "tamberdisk";
  static char* argv[] = {name, nullptr};
  FrontEnd frontEnd = qtFrontEndFactory(1, argv)(/*windowed=*/true);
  ASSERT_TRUE(frontEnd.run);
  // Qt's own quit has no effect while no event loop is running. The request made here must
  // therefore be remembered until run() is called, or run() would wait for a second one.
  frontEnd.presenter->terminate();
  // Only a guard against hanging here: a run that waits is ended with 7.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(30000);
  EXPECT_EQ(frontEnd.run(), 0);
}

TEST_F(Windows, SmallWindowsFollowTheirViewModels) {
  setCurrentLanguage(Language::japanese);
  ConnectingWindowViewModel connecting;
  ConnectingWindow window(connecting);
  EXPECT_FALSE(window.widget()->isVisible());
  connecting.setMessageKey("AppDelegate_72");
  connecting.bringToFront();
  EXPECT_TRUE(window.widget()->isVisible());
  EXPECT_EQ(child<QLabel>(window.widget(), "processMessageLabel")->text(), text("AppDelegate_72"));
  screenshot(window.widget(), "connecting_window_ja");
  connecting.hide();
  EXPECT_FALSE(window.widget()->isVisible());

  setCurrentLanguage(Language::english);
  auto progress = std::make_shared<ProgressViewModel>();
  ProgressPanel panel(progress);
  progress->open("report.pdf", 0);
  EXPECT_FALSE(panel.widget()->isVisible()) << "shown only once the view model says so";
  progress->show();
  // The two values feed different widgets: 99.7 appears on the bar in tenths of a percent, as 997,
  // while the text shows the whole number 99.
  progress->update(99.7, 99);
  EXPECT_TRUE(panel.widget()->isVisible());
  EXPECT_EQ(ProgressPanel::percentText(*progress), "(99% " + text("ProgressBar_2") + ")");
  EXPECT_EQ(panel.widget()->findChild<QProgressBar*>()->value(), 997);
  screenshot(panel.widget(), "progress_panel");
  progress->close();
  EXPECT_FALSE(panel.widget()->isVisible());
}

// Each prompt blocks until it is answered, so its handler is queued with onNextModal just before
// the call and must close the dialog itself.
TEST_F(Windows, ModalPromptsAnswerWhatTheUserPressed) {
  setCurrentLanguage(Language::english);
  QtPrompts prompts;
  onNextModal([](QWidget* modal) {
    screenshot(modal, "message_box");
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    // The button is found by its caption because QMessageBox may arrange buttons differently from
    // the order they were given in. AppDelegate_22 is the second of the two, and the expected
    // answer is 1001.
    for (auto* button : box->buttons())
      if (button->text() == text("AppDelegate_22")) button->click();
  });
  EXPECT_EQ(prompts.alert({"AppDelegate_20", "AppDelegate_23", {"AppDelegate_21", "AppDelegate_22"}}), 1001);

  onNextModal([](QWidget* modal) {
    modal->findChild<QLineEdit*>("txtUsername")->setText("alice");
    emit modal->findChild<QLineEdit*>("txtUsername")->textEdited("alice");
    modal->findChild<QLineEdit*>("txtPassword")->setText("secret");
    emit modal->findChild<QLineEdit*>("txtPassword")->textEdited("secret");
    screenshot(modal, "login_form");
    // The form is cancelled only after both fields were filled, so the empty password checked
    // below shows that typed text was dropped.
    qobject_cast<QDialog*>(modal)->reject();
  });
  auto cancelled = prompts.loginForm({"TDLoginForm_0", "TDLoginForm_1", "", false, ""});
  EXPECT_FALSE(cancelled.accepted);
  EXPECT_TRUE(cancelled.password.empty()) << "a cancelled form hands back no credentials";

  // Only the password is entered this time. The user name "alice" comes from the request and must
  // return unchanged.
  onNextModal([](QWidget* modal) {
    modal->findChild<QLineEdit*>("txtPassword")->setText("secret");
    emit modal->findChild<QLineEdit*>("txtPassword")->textEdited("secret");
    for (auto* button : modal->findChildren<QPushButton*>())
      if (button->text() == text("Common_Button_OK")) button->click();
  });
  auto accepted = prompts.loginForm({"TDLoginForm_0", "", "alice", false, ""});
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.username, "alice");
  EXPECT_EQ(accepted.password, "secret");

  // The lists run in parallel, one row per certificate. Row 1, counted from 0, is "home" with "不明"
  // in its second column; after OK the chooser must report that same row.
  CertificateChooserViewModel chooser({"work", "home"}, {"Example CA", "不明"});
  onNextModal([](QWidget* modal) {
    auto* table = modal->findChild<QTableWidget*>("tableSelectCert");
    EXPECT_EQ(table->item(1, 1)->text(), QString::fromUtf8("不明"));
    table->selectRow(1);
    screenshot(modal, "certificate_chooser");
    for (auto* button : modal->findChildren<QPushButton*>())
      if (button->text() == text("Common_Button_OK")) button->click();
  });
  runCertificateChooser(chooser);
  EXPECT_EQ(chooser.code(), 1);
  EXPECT_EQ(chooser.selectedRow(), 1u);
}

// A file-system thread that needs the main thread (a prompt, a hop) gets it
// while a modal dialog of the main thread is open, through Qt's own loop.
TEST_F(Windows, WorkForTheMainThreadRunsWhileAModalDialogIsOpen) {
  // The bridge has to exist before the dialog opens, as it lets Qt's loop serve work queued for
  // the main thread.
  MainLoopBridge bridge;
  QtPrompts prompts;
  std::atomic<bool> served{false};
  std::atomic<bool> servedWhileModal{false};
  std::thread worker;
  onNextModal([&](QWidget* modal) {
    // runOnMainSync holds the worker until the main thread has run the block, so the main thread
    // has to keep processing events here. The wait ends after 10 seconds at the latest.
    worker = std::thread([&] {
      runloop::runOnMainSync([&] { served = true; });
    });
    QElapsedTimer waited;
    waited.start();
    while (!served && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The result is noted before the click closes the dialog. `served` alone would prove nothing
    // later, because the loop after the prompt also lets the work through.
    servedWhileModal = served.load();
    qobject_cast<QMessageBox*>(modal)->buttons().front()->click();
  });
  prompts.alert({"Common_Confirm_Title", "AppDelegate_53", {"Common_Button_OK"}});
  // Without the bridge the hop waits for the dialog; let it through now so
  // the worker ends either way.
  while (!served) runloop::RunLoop::main()->runFor(std::chrono::milliseconds(10));
  // Joining is possible only once `served` is true: before that the worker waits for the main
  // thread, and a join would make each wait for the other.
  worker.join();
  EXPECT_TRUE(servedWhileModal);
}

}  // namespace
}  // namespace quarn::disk::ui::testing
