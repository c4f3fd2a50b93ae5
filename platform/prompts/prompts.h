#pragma once
// The prompts the disk client shows on the main thread: the login form, the
// message box, the web login and the modeless message. They go through this
// interface so that the real windows and a scripted stand-in for tests are
// interchangeable; the show* helpers hop to the main thread and wait for the
// answer, except showModelessMessage, which returns at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/http_stream.h"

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
  // Filled into the localised text of `messageKey`, in order.
  std::vector<std::string> arguments = {};
};

struct WebLoginRequest {
  // The server's login URL; "${username}" and "${password}" in it stand for
  // the connection's values.
  std::string url;
  // The server the login is for (scheme, host and port): where the login's
  // cookies and its final answer belong.
  std::string originUrl;
  std::string username = {};
  std::string password = {};
  // The connection's client identity, offered to the login and server hosts
  // only, and the server certificates the user accepted (SHA-256, hex).
  std::optional<http::ClientIdentity> clientIdentity = {};
  std::set<std::string> pinnedCertificates = {};
};
// What a web login gives the connection.
struct WebLoginAnswer {
  bool success = false;
  // A failure the user is told about (a localisation key); absent for a
  // login given up or refused without a message.
  std::optional<std::string> errorMessageKey = {};
  std::string username = {};
  std::optional<std::string> newpassword = {};  // the password changed on the login pages
  int servletLoginFlag = 0;
  std::string sessionCookie = {};  // a "Set-Cookie" value for `originUrl`
};

// A message box with the single button "OK" that a file-system thread posts
// without waiting for the user (a failed upload, a lost lock, an unmount that
// did not happen). The text is the localised `messageKey` formatted with
// `arguments`.
struct ModelessMessageRequest {
  std::string titleKey = "Common_Error_Title";
  std::string messageKey;
  std::vector<std::string> arguments;
};
// At most this many modeless messages are outstanding; further ones are
// dropped until the user dismisses one, so a burst of failures cannot bury
// the screen.
inline constexpr std::size_t kMaxModelessMessages = 6;

class Prompts {
public:
  virtual ~Prompts() = default;
  virtual LoginFormAnswer loginForm(const LoginFormRequest& request) = 0;
  virtual int alert(const AlertRequest& request) = 0;
  virtual WebLoginAnswer webLogin(const WebLoginRequest& request) = 0;
  // Shows the message and returns without waiting for the user; `dismissed`
  // is called once, on the main thread, when the user closed it.
  virtual void modelessMessage(const ModelessMessageRequest& request, std::function<void()> dismissed) = 0;
};

void setPrompts(std::shared_ptr<Prompts> prompts);
std::shared_ptr<Prompts> currentPrompts();  // throws when none is installed

// Show on the main thread (directly when already there) and wait.
LoginFormAnswer showLoginForm(const LoginFormRequest& request);
int showAlert(const AlertRequest& request);
WebLoginAnswer showWebLogin(const WebLoginRequest& request);
// From any thread; returns at once, before the user saw the message. False
// when the message was dropped because kMaxModelessMessages are outstanding.
bool showModelessMessage(const ModelessMessageRequest& request);
std::size_t outstandingModelessMessages();

class ScriptExhausted : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// Answers from a script, in order, and records every request with the thread
// it came on. A prompt without a scripted answer throws ScriptExhausted.
// Modeless messages need no answer: they stay shown until the test dismisses
// them.
class ScriptedPrompts : public Prompts {
public:
  using Answer = std::variant<LoginFormAnswer, int, WebLoginAnswer>;
  using Request = std::variant<LoginFormRequest, AlertRequest, WebLoginRequest, ModelessMessageRequest>;

  void script(Answer answer);
  std::vector<Request> requests() const;
  bool allAnsweredOnMainThread() const;
  std::size_t shownModelessMessages() const;
  // Closes every shown modeless message, as the user would; call it on the
  // main thread. Answers how many were closed.
  std::size_t dismissModelessMessages();

  LoginFormAnswer loginForm(const LoginFormRequest& request) override;
  int alert(const AlertRequest& request) override;
  WebLoginAnswer webLogin(const WebLoginRequest& request) override;
  void modelessMessage(const ModelessMessageRequest& request, std::function<void()> dismissed) override;

private:
  template <class T>
  T next(Request request, const char* kind);

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
  std::vector<std::function<void()>> shownModeless_;
  bool offMainThread_ = false;
};

}  // namespace quarn::prompts
