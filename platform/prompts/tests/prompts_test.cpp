/*
 * Drives the prompts through a run loop, with scripted answers in place of windows. The main loop,
 * the installed prompts and the count of outstanding messages are process-wide, so each test
 * clears the first two at its end and leaves no message outstanding. In the first two tests the
 * test thread is the main thread and serves posted work only inside `runUntil`; in the last one a
 * separate main thread ends without serving any.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"

namespace quarn::prompts {
namespace {

TEST(Prompts, WorkerThreadsPromptOnTheMainThreadAndGetTheScriptedAnswers) {
  auto main = runloop::RunLoop::currentShared();
  main->makeCurrentMain();
  auto scripted = std::make_shared<ScriptedPrompts>();
  setPrompts(scripted);
  // The answers are taken in this order, so it has to match the order of the worker's calls.
  scripted->script(LoginFormAnswer{true, "alice", "pw"});
  scripted->script(1001);
  scripted->script(WebLoginAnswer{true, std::nullopt, "alice", std::nullopt, 2, "JSESSIONID=s1;Path=/"});

  // Only the flag is atomic: the three results are read after the join, which orders them after
  // the worker's writes.
  std::atomic<bool> finished{false};
  LoginFormAnswer login;
  int button = 0;
  WebLoginAnswer web;
  std::thread worker([&] {
    login = showLoginForm({"TDLoginForm_0", "TDLoginForm_1", "alice", false, ""});
    button = showAlert({"AppDelegate_1", "AppDelegate_2", {"Common_Button_OK", "Common_Button_Cancel"}});
    web = showWebLogin({"https://idp.example/login", "https://dav.example"});
    // The script is empty by now. The exception is thrown on the main thread and reaches the
    // worker through the future.
    EXPECT_THROW(showAlert({}), ScriptExhausted);
    finished = true;
    // An empty task wakes the loop so that it looks at `finished` again; no further prompt would
    // do so.
    main->post([] {});
  });
  main->runUntil([&] { return finished.load(); }, quarn::time::uptimeClock().now() + std::chrono::seconds(10));
  worker.join();

  EXPECT_TRUE(login.accepted);
  EXPECT_EQ(login.password, "pw");
  EXPECT_EQ(button, 1001);
  EXPECT_TRUE(web.success);
  EXPECT_EQ(web.sessionCookie, "JSESSIONID=s1;Path=/");
  EXPECT_TRUE(scripted->allAnsweredOnMainThread());
  // Three answered prompts and the refused one, which is recorded too; index 1 is the first alert.
  ASSERT_EQ(scripted->requests().size(), 4u);
  EXPECT_EQ(std::get<AlertRequest>(scripted->requests()[1]).messageKey, "AppDelegate_2");
  setPrompts(nullptr);
  runloop::RunLoop::clearMainForTesting();
  EXPECT_THROW(currentPrompts(), std::logic_error);
}

TEST(Prompts, ModelessMessagesReturnAtOnceAndAtMostSixAreOutstanding) {
  auto main = runloop::RunLoop::currentShared();
  main->makeCurrentMain();
  auto scripted = std::make_shared<ScriptedPrompts>();
  setPrompts(scripted);
  // A function, so that each wait gets its own ten seconds.
  auto deadline = [] { return quarn::time::uptimeClock().now() + std::chrono::seconds(10); };

  // Seven failures at once from file-system threads: six are shown, the
  // seventh is dropped; no poster waits for the main thread.
  std::vector<std::thread> posters;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 7; ++i)
    posters.emplace_back([&, i] {
      ModelessMessageRequest request{"Common_Error_Title", "TamberDisk_9", {"file " + std::to_string(i)}};
      if (showModelessMessage(request)) ++accepted;
    });
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(accepted, 6);
  // A place is taken when the message is posted, not when it is shown.
  EXPECT_EQ(outstandingModelessMessages(), 6u);
  EXPECT_EQ(scripted->shownModelessMessages(), 0u);  // posted, not yet shown
  main->runUntil([&] { return scripted->shownModelessMessages() == 6; }, deadline());
  EXPECT_EQ(scripted->shownModelessMessages(), 6u);
  EXPECT_TRUE(scripted->allAnsweredOnMainThread());
  // Being shown does not free a place; only a dismissal does.
  EXPECT_FALSE(showModelessMessage({"Common_Error_Title", "TamberDisk_9", {}}));

  // Dismissing gives the places back; a message without its own title
  // carries the error title.
  EXPECT_EQ(scripted->dismissModelessMessages(), 6u);
  EXPECT_EQ(outstandingModelessMessages(), 0u);
  ModelessMessageRequest untitled;
  untitled.messageKey = "TamberDisk_14";
  EXPECT_TRUE(showModelessMessage(untitled));
  main->runUntil([&] { return scripted->shownModelessMessages() == 1; }, deadline());
  auto requests = scripted->requests();
  // Six from the burst and the untitled one: the two refused messages never reached the script.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(std::get<ModelessMessageRequest>(requests.back()).titleKey, "Common_Error_Title");
  EXPECT_EQ(scripted->dismissModelessMessages(), 1u);
  EXPECT_EQ(outstandingModelessMessages(), 0u);
  setPrompts(nullptr);
  runloop::RunLoop::clearMainForTesting();
}

TEST(Prompts, ModelessMessagesLostWithTheMainLoopGiveTheirPlacesBack) {
  auto scripted = std::make_shared<ScriptedPrompts>();
  setPrompts(scripted);
  std::promise<void> mainReady, posted;
  std::thread mainThread([&] {
    // The loop belongs to this thread, so it is this thread's end that drops the tasks still
    // queued in it.
    runloop::RunLoop::current().makeCurrentMain();
    mainReady.set_value();
    posted.get_future().wait();  // ends without ever serving its loop
  });
  // Posting before the other thread has set its loop as the main one would throw.
  mainReady.get_future().wait();
  for (std::size_t i = 0; i < kMaxModelessMessages; ++i)
    EXPECT_TRUE(showModelessMessage({"Common_Error_Title", "TamberDisk_9", {}})) << i;
  // Six unserved tasks hold all six places.
  EXPECT_FALSE(showModelessMessage({"Common_Error_Title", "TamberDisk_9", {}}));
  posted.set_value();
  // The join has to precede the checks: the places come back while the thread ends and its queued
  // tasks are destroyed.
  mainThread.join();
  EXPECT_EQ(scripted->shownModelessMessages(), 0u);
  EXPECT_EQ(outstandingModelessMessages(), 0u);
  setPrompts(nullptr);
  runloop::RunLoop::clearMainForTesting();
}

}  // namespace
}  // namespace quarn::prompts
