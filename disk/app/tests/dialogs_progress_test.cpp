/*
 * Checks alerts, modeless messages, the login form and the progress bar without opening a window.
 * Scripted prompts answer alerts from a queue and hold modeless messages until they are dismissed.
 * Progress timing runs on the manual pacer, which moves only when a test calls advance(), so
 * limits can be tested to the millisecond; modeless messages instead need the main run loop to
 * turn.
 */
#include <gtest/gtest.h>

#include <thread>

#include "disk/app/dialogs.h"
#include "disk/app/login_form_view_model.h"
#include "disk/app/progress.h"
#include "disk/app/tests/app_fixture.h"

namespace quarn::disk::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DialogsTest : public AppTest {};

TEST_F(DialogsTest, ButtonsAnswerTheirPositions) {
  // Answers are used in the order of the runModal() calls, not of creation: three takes 1000, two
  // takes 1001, and three, run again, takes 1002.
  for (int answer : {1000, 1001, 1002}) prompts->script(answer);
  auto three = OVAlert::alertWithMessageText("Common_Confirm_Title", "B1", "B2", "B3", "AppDelegate_70");
  EXPECT_EQ(three.request().buttonKeys, (std::vector<std::string>{"B1", "B2", "B3"}));
  EXPECT_EQ(three.runModal(), kAlertFirstButtonReturn);
  auto two = OVAlert::alertWithMessageText("T", "B1", "B2", std::nullopt, "M");
  EXPECT_EQ(two.request().buttonKeys, (std::vector<std::string>{"B1", "B2"}));
  EXPECT_EQ(two.runModal(), kAlertSecondButtonReturn);
  EXPECT_EQ(three.runModal(), kAlertThirdButtonReturn);
  // Without any button key the alert falls back to a single OK button, so it can still be
  // answered.
  auto none = OVAlert::alertWithMessageText("T", std::nullopt, std::nullopt, std::nullopt, "M");
  EXPECT_EQ(none.request().buttonKeys, std::vector<std::string>{"Common_Button_OK"});

  AlertViewModel view(two.request());
  // Positions count from zero and the first button is 1000, so position 1 gives 1001.
  view.press(1);
  EXPECT_EQ(view.result(), 1001);
}

TEST_F(DialogsTest, TheSeventhModelessMessageIsDroppedUntilOneIsDismissed) {
  std::vector<bool> shown;
  // Posted from a file-system thread: the caller does not wait for the user.
  std::thread poster([&] {
    for (int i = 0; i < 7; ++i) shown.push_back(TDModelessMessage::ShowMessageModeless("TamberDisk_9", std::nullopt));
  });
  // The main thread is blocked here and its run loop does not turn, so this join returns only
  // because posting never waits for it. After it, shown can be read without a lock.
  poster.join();
  EXPECT_EQ(shown, (std::vector<bool>{true, true, true, true, true, true, false}));
  // Runs the loop until the six accepted messages appear. The ten seconds only bound a failing
  // run, and the assertion below then stops before the first request is read.
  runloop::RunLoop::current().runUntil([&] { return prompts->shownModelessMessages() == 6; },
                                       time::uptimeClock().now() + seconds(10));
  ASSERT_EQ(prompts->shownModelessMessages(), 6u);
  auto first = std::get<prompts::ModelessMessageRequest>(prompts->requests().at(0));
  EXPECT_EQ(first.titleKey, "Common_Error_Title");  // no title given
  AlertViewModel view(first);
  // The button text is a literal and not a message key, which is why buttonKeys() is empty.
  EXPECT_EQ(view.literalButton(), "OK");
  EXPECT_TRUE(view.buttonKeys().empty());
  EXPECT_EQ(prompts->dismissModelessMessages(), 6u);
  EXPECT_TRUE(TDModelessMessage::ShowMessageModeless("TamberDisk_9", "Common_Title"));
}

TEST(LoginFormViewModel, OnlyOkHandsOverTheCredentials) {
  prompts::LoginFormRequest request{"TDLogin_Title", "TDLogin_1", "alice", false, ""};
  LoginFormViewModel cancelled(request);
  // Typed before cancelling, so there is a password for the answer to hold back.
  cancelled.setPassword("typed");
  cancelled.cancel();
  EXPECT_FALSE(cancelled.answer().accepted);
  EXPECT_EQ(cancelled.answer().password, "");
  LoginFormViewModel accepted(request);
  accepted.setPassword("typed");
  accepted.ok();
  EXPECT_TRUE(accepted.answer().accepted);
  EXPECT_EQ(accepted.answer().username, "alice");
  EXPECT_EQ(accepted.answer().password, "typed");
}

class ProgressTest : public AppTest {};

TEST_F(ProgressTest, PercentagesTheTemporaryNameAndTheThreeSecondRule) {
  // The callback below captures this by reference, so an assignment changes what the next timer
  // tick reads. An empty value means that there is no count to report.
  std::optional<std::uint64_t> sent = 0;
  {
    TDProgressbar bar(1000, 0, presenter, pacer);
    bar.openWindowWithPath("/folder/TamberDiskUploadTemp_report.pdf");
    auto view = bar.viewModel();
    ASSERT_EQ(presenter->progresses.size(), 1u);
    EXPECT_EQ(view->fileName(), "report.pdf");
    EXPECT_EQ(view->textKey(), "ProgressBar_1");
    bar.setCmd([&] { return sent; });
    bar.setTimer();
    // 997 of 1000 is 99.7 percent. The number shown is cut to 99, not rounded, so 100 does not
    // appear before the end.
    sent = 997;
    pacer->advance(seconds(1));
    EXPECT_DOUBLE_EQ(view->barValue(), 99.7);
    EXPECT_EQ(view->percentShown(), 99);
    EXPECT_EQ(view->textKey(), "ProgressBar_2");
    EXPECT_FALSE(view->visible());
    pacer->advance(seconds(2));
    EXPECT_TRUE(view->visible());  // 3 seconds after opening
    sent = 1000;
    pacer->advance(seconds(1));
    EXPECT_EQ(view->percentShown(), 100);
    sent.reset();  // the command was released: nothing changes
    // Supplies the count directly: 500 of 1000 is 50 percent. The tick that follows gets no value
    // from the callback and must leave the 50 in place.
    bar.nextStatus(500);
    pacer->advance(seconds(1));
    EXPECT_EQ(view->percentShown(), 50);
    bar.stopTimar();
    bar.finishProgress();
    EXPECT_TRUE(view->closed());
    // The pacer outlives the bar, so no timer may be left in it when the bar is destroyed at the
    // end of this block.
    EXPECT_EQ(pacer->pendingTimers(), 0u);
  }
  {
    TDProgressbar quick(10, 0, presenter, pacer);
    quick.openWindowWithPath("/a/short.txt");
    auto view = quick.viewModel();
    // One millisecond short of the limit. The ten seconds after finishing show that the pending
    // display was cancelled too.
    pacer->advance(milliseconds(2999));
    quick.finishProgress();
    pacer->advance(seconds(10));
    EXPECT_FALSE(view->visible());  // never shown
    EXPECT_TRUE(view->closed());
  }
  // Exactly 100 at the size, whatever the division would give.
  EXPECT_EQ(TDProgressbar::percentage(3, 3), 100.0);
  EXPECT_EQ(TDProgressbar::percentage(1, 3) * 3, 100.0 * 1);
  // A size of zero counts as complete instead of dividing zero by zero.
  EXPECT_EQ(TDProgressbar::percentage(0, 0), 100.0);
}

}  // namespace
}  // namespace quarn::disk::testing
