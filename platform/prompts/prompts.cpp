#include "platform/prompts/prompts.h"

#include "platform/runloop/main_executor.h"

namespace quarn::prompts {
namespace {

std::mutex installedMutex;
std::shared_ptr<Prompts> installed;

}  // namespace

void setPrompts(std::shared_ptr<Prompts> prompts) {
  std::lock_guard lock(installedMutex);
  installed = std::move(prompts);
}

std::shared_ptr<Prompts> currentPrompts() {
  std::lock_guard lock(installedMutex);
  if (!installed) throw std::logic_error("no prompts installed: the application sets its windows at start-up");
  return installed;
}

LoginFormAnswer showLoginForm(const LoginFormRequest& request) {
  auto prompts = currentPrompts();
  return runloop::runOnMainSync([&] { return prompts->loginForm(request); });
}

int showAlert(const AlertRequest& request) {
  auto prompts = currentPrompts();
  return runloop::runOnMainSync([&] { return prompts->alert(request); });
}

WebLoginAnswer showWebLogin(const WebLoginRequest& request) {
  auto prompts = currentPrompts();
  return runloop::runOnMainSync([&] { return prompts->webLogin(request); });
}

void ScriptedPrompts::script(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<ScriptedPrompts::Request> ScriptedPrompts::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedPrompts::allAnsweredOnMainThread() const {
  std::lock_guard lock(mutex_);
  return !offMainThread_;
}

template <class T>
T ScriptedPrompts::next(Request request, const char* kind) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (!runloop::isMainThread()) offMainThread_ = true;
  if (answers_.empty() || !std::holds_alternative<T>(answers_.front()))
    throw ScriptExhausted(std::string("the script has no answer for this ") + kind);
  T answer = std::get<T>(answers_.front());
  answers_.pop_front();
  return answer;
}

LoginFormAnswer ScriptedPrompts::loginForm(const LoginFormRequest& request) {
  return next<LoginFormAnswer>(request, "login form");
}
int ScriptedPrompts::alert(const AlertRequest& request) { return next<int>(request, "alert"); }
WebLoginAnswer ScriptedPrompts::webLogin(const WebLoginRequest& request) {
  return next<WebLoginAnswer>(request, "web login");
}

}  // namespace quarn::prompts
