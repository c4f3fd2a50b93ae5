#pragma once
// The modal prompt for a user name and password (server or proxy login), as a
// skin implements prompts::Prompts::loginForm: it builds this view model from
// the request, binds the two fields (the password field hides its text), runs
// it modally until ok() or cancel(), and hands back answer(). Any way of
// closing it other than ok() answers "not accepted", with no credentials.

#include <optional>
#include <string>

#include "disk/app/view_model.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {

class LoginFormViewModel : public ViewModel {
public:
  explicit LoginFormViewModel(const prompts::LoginFormRequest& request)
      : titleKey_(request.titleKey),
        messageKey_(request.messageKey),
        isProxy_(request.isProxy),
        username_(request.username),
        password_(request.password) {}

  const std::string& titleKey() const { return titleKey_; }
  const std::string& messageKey() const { return messageKey_; }
  bool isProxy() const { return isProxy_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  void setUsername(std::string text) {
    username_ = std::move(text);
    changed();
  }
  void setPassword(std::string text) {
    password_ = std::move(text);
    changed();
  }

  void ok() { finish(1); }
  void cancel() { finish(0); }
  bool finished() const { return code_.has_value(); }

  prompts::LoginFormAnswer answer() const {
    if (code_ != 1) return {};
    return {true, username_, password_};
  }

private:
  void finish(int code) {
    code_ = code;
    changed();
  }
  std::string titleKey_;
  std::string messageKey_;
  bool isProxy_;
  std::string username_;
  std::string password_;
  std::optional<int> code_;
};

}  // namespace quarn::disk
