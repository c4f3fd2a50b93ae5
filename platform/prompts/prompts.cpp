/*
 * Passes prompts to the one installed `Prompts` object on the main thread and limits the
 * outstanding modeless messages. The blocking helpers wait there for an answer; a modeless message
 * takes a place from a shared count, is posted, and gives the place back later. `setPrompts` has
 * to come first, or every show call throws. `ScriptedPrompts` serves the same calls from a queue
 * under a mutex of its own.
 */
#include "platform/prompts/prompts.h"

#include <atomic>

#include "platform/runloop/main_executor.h"

namespace quarn::prompts {
namespace {

std::mutex installedMutex;
std::shared_ptr<Prompts> installed;

std::mutex modelessMutex;
std::size_t modelessOutstanding = 0;

// The place of one outstanding modeless message. It is given back when the
// user dismissed the message, and also when the message can no longer be
// shown or dismissed at all (the main loop ended before showing it, the
// window dropped its callback), so a lost message never holds a place.
class ModelessPlace {
public:
  // A copy would have its own `released_` flag and give the same place back twice.
  ModelessPlace(const ModelessPlace&) = delete;
  ModelessPlace& operator=(const ModelessPlace&) = delete;
  ~ModelessPlace() { release(); }

  static std::shared_ptr<ModelessPlace> take() {
    std::lock_guard lock(modelessMutex);
    // Check and increment share one lock: with 5 outstanding, two threads cannot both take the
    // sixth place.
    if (modelessOutstanding >= kMaxModelessMessages) return nullptr;
    ++modelessOutstanding;
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<ModelessPlace>(new ModelessPlace);
  }
  void release() {
    // Only the first call counts. After a dismissal the destructor still comes here, and a second
    // decrement at 0 would wrap the unsigned count and block all further messages.
    if (released_.exchange(true)) return;
    std::lock_guard lock(modelessMutex);
    --modelessOutstanding;
  }

private:
  ModelessPlace() = default;
  std::atomic<bool> released_{false};
};

}  // namespace

// Null uninstalls. A prompt already under way holds its own reference, so the old object outlives
// it.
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
  // Capturing by reference works because this call does not return before the task has run or been
  // dropped.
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

bool showModelessMessage(const ModelessMessageRequest& request) {
  auto prompts = currentPrompts();
  // Taken after the lookup, so a missing `Prompts` throws before any place is used.
  auto place = ModelessPlace::take();
  if (!place) return false;
  // Everything is captured by value, as the caller may be gone when this runs. The task and the
  // callback share the place; if both are destroyed unused, its destructor returns it.
  runloop::postToMain([prompts, request, place] {
    prompts->modelessMessage(request, [place] { place->release(); });
  });
  return true;
}

std::size_t outstandingModelessMessages() {
  std::lock_guard lock(modelessMutex);
  return modelessOutstanding;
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
  // Recorded before the answer is looked up, so a prompt that throws is still among the requests.
  requests_.push_back(std::move(request));
  if (!runloop::isMainThread()) offMainThread_ = true;
  // An answer of another kind also throws and stays at the front of the queue.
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

void ScriptedPrompts::modelessMessage(const ModelessMessageRequest& request, std::function<void()> dismissed) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (!runloop::isMainThread()) offMainThread_ = true;
  shownModeless_.push_back(std::move(dismissed));
}

std::size_t ScriptedPrompts::shownModelessMessages() const {
  std::lock_guard lock(mutex_);
  return shownModeless_.size();
}

std::size_t ScriptedPrompts::dismissModelessMessages() {
  std::vector<std::function<void()>> shown;
  {
    std::lock_guard lock(mutex_);
    // The callbacks run after the lock is released, so one that calls back into this object cannot
    // deadlock. A message shown meanwhile waits for the next call.
    shown.swap(shownModeless_);
  }
  for (auto& dismissed : shown) dismissed();
  return shown.size();
}

}  // namespace quarn::prompts
