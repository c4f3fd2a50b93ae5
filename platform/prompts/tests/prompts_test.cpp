#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"

namespace quarn::prompts {
namespace {

TEST(Prompts, WorkerThreadsPromptOnTheMainThreadAndGetTheScriptedAnswers) {
  auto main = runloop::RunLoop::currentShared();
  main->makeCurrentMain();
  auto scripted = std::make_shared<ScriptedPrompts>();
  setPrompts(scripted);
  scripted->script(LoginFormAnswer{true, "alice", "pw"});
  scripted->script(1001);
  scripted->script(WebLoginAnswer{"tambertwoauth32-done"});

  std::atomic<bool> finished{false};
  LoginFormAnswer login;
  int button = 0;
  WebLoginAnswer web;
  std::thread worker([&] {
    login = showLoginForm({"TDLoginForm_0", "TDLoginForm_1", "alice", false, ""});
    button = showAlert({"AppDelegate_1", "AppDelegate_2", {"Common_Button_OK", "Common_Button_Cancel"}});
    web = showWebLogin({"https://idp.example/login", "https://dav.example"});
    EXPECT_THROW(showAlert({}), ScriptExhausted);
    finished = true;
    main->post([] {});
  });
  main->runUntil([&] { return finished.load(); }, quarn::time::uptimeClock().now() + std::chrono::seconds(10));
  worker.join();

  EXPECT_TRUE(login.accepted);
  EXPECT_EQ(login.password, "pw");
  EXPECT_EQ(button, 1001);
  EXPECT_EQ(web, "tambertwoauth32-done");
  EXPECT_TRUE(scripted->allAnsweredOnMainThread());
  ASSERT_EQ(scripted->requests().size(), 4u);
  EXPECT_EQ(std::get<AlertRequest>(scripted->requests()[1]).messageKey, "AppDelegate_2");
  setPrompts(nullptr);
  runloop::RunLoop::clearMainForTesting();
  EXPECT_THROW(currentPrompts(), std::logic_error);
}

}  // namespace
}  // namespace quarn::prompts
