#pragma once
// Placeholder of the prompts that the server check shows on the main thread
// (alerts, the login form, the web login), with a scripted implementation
// for tests, until the shared prompts interface lands.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/pending/http_connection.h"

namespace quarn::webdav {

inline constexpr int kAlertFirstButton = 1000;
inline constexpr int kAlertSecondButton = 1001;

struct AlertRequest {
  std::string message;
  std::string defaultButton;
  std::string alternateButton;
  std::string informativeText;
};

struct LoginRequest {
  std::string title;
  std::string username;
  std::string password;
};

struct Credentials {
  std::string username;
  std::string password;
};

class Prompts {
public:
  virtual ~Prompts() = default;
  // The button pressed: 1000 for the default button, 1001 the alternate one.
  virtual int showAlert(const AlertRequest& alert) = 0;
  // None when cancelled.
  virtual std::optional<Credentials> showLoginForm(const LoginRequest& form) = 0;
  // YES when the login completed, NO when it did not, or the login's error.
  virtual std::variant<bool, DavError> webLogin(VQHttpConnectInfo& info, const std::string& authURL,
                                                const std::string& originURL) = 0;
};

// Answers from a script and records what was asked, in order.
class ScriptedPrompts : public Prompts {
public:
  std::deque<int> alertAnswers;
  std::deque<std::optional<Credentials>> loginAnswers;
  std::deque<std::variant<bool, DavError>> webLoginAnswers;

  std::vector<AlertRequest> alerts;
  std::vector<LoginRequest> logins;
  std::vector<std::string> webLogins;

  int showAlert(const AlertRequest& alert) override {
    std::lock_guard lock(mutex_);
    alerts.push_back(alert);
    if (alertAnswers.empty()) return kAlertFirstButton;
    int answer = alertAnswers.front();
    alertAnswers.pop_front();
    return answer;
  }
  std::optional<Credentials> showLoginForm(const LoginRequest& form) override {
    std::lock_guard lock(mutex_);
    logins.push_back(form);
    if (loginAnswers.empty()) return std::nullopt;
    auto answer = loginAnswers.front();
    loginAnswers.pop_front();
    return answer;
  }
  std::variant<bool, DavError> webLogin(VQHttpConnectInfo&, const std::string& authURL, const std::string&) override {
    std::lock_guard lock(mutex_);
    webLogins.push_back(authURL);
    if (webLoginAnswers.empty()) return false;
    auto answer = webLoginAnswers.front();
    webLoginAnswers.pop_front();
    return answer;
  }

private:
  std::mutex mutex_;
};

}  // namespace quarn::webdav
