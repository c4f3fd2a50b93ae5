#pragma once
// The prompts the disk client shows on the main thread: the login form, the
// message box and the web login. They go through this interface so that the
// real windows and a scripted stand-in for tests are interchangeable; the
// show* helpers hop to the main thread and wait for the answer.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quarn::prompts {

struct LoginFormRequest {
  std::string titleKey;
  std::string messageKey;
  std::string username;
  bool isProxy = false;
  // Prefills the form's secure field (never shown as text); empty leaves it blank.
  std::string password;
};
struct LoginFormAnswer {
  bool accepted = false;
  std::string username;
  std::string password;
};

// Button codes: 1000 for the first button, 1001 the second, 1002 the third.
struct AlertRequest {
  std::string titleKey;
  std::string messageKey;
  std::vector<std::string> buttonKeys = {"Common_Button_OK"};
};

struct WebLoginRequest {
  std::string url;
  // The server the login is for (scheme, host and port): where the login's
  // cookies and its final answer belong.
  std::string originUrl;
};
// The link that continues the login, absent when the user gave up.
using WebLoginAnswer = std::optional<std::string>;

class Prompts {
public:
  virtual ~Prompts() = default;
  virtual LoginFormAnswer loginForm(const LoginFormRequest& request) = 0;
  virtual int alert(const AlertRequest& request) = 0;
  virtual WebLoginAnswer webLogin(const WebLoginRequest& request) = 0;
};

void setPrompts(std::shared_ptr<Prompts> prompts);
std::shared_ptr<Prompts> currentPrompts();  // throws when none is installed

// Show on the main thread (directly when already there) and wait.
LoginFormAnswer showLoginForm(const LoginFormRequest& request);
int showAlert(const AlertRequest& request);
WebLoginAnswer showWebLogin(const WebLoginRequest& request);

class ScriptExhausted : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// Answers from a script, in order, and records every request with the thread
// it came on. A prompt without a scripted answer throws ScriptExhausted.
class ScriptedPrompts : public Prompts {
public:
  using Answer = std::variant<LoginFormAnswer, int, WebLoginAnswer>;
  using Request = std::variant<LoginFormRequest, AlertRequest, WebLoginRequest>;

  void script(Answer answer);
  std::vector<Request> requests() const;
  bool allAnsweredOnMainThread() const;

  LoginFormAnswer loginForm(const LoginFormRequest& request) override;
  int alert(const AlertRequest& request) override;
  WebLoginAnswer webLogin(const WebLoginRequest& request) override;

private:
  template <class T>
  T next(Request request, const char* kind);

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
  bool offMainThread_ = false;
};

}  // namespace quarn::prompts
