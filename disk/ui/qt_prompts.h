#pragma once
// The prompts of the disk client as Qt dialogs: message boxes, the login
// form, and modeless messages that stay until the user closes them. Called on
// the main thread by platform/prompts. The web login runs in its own window
// (web_login_window.h).

#include "platform/prompts/prompts.h"

namespace quarn::disk::ui {

class QtPrompts : public prompts::Prompts {
public:
  prompts::LoginFormAnswer loginForm(const prompts::LoginFormRequest& request) override;
  int alert(const prompts::AlertRequest& request) override;
  prompts::WebLoginAnswer webLogin(const prompts::WebLoginRequest& request) override;
  void modelessMessage(const prompts::ModelessMessageRequest& request, std::function<void()> dismissed) override;
};

}  // namespace quarn::disk::ui
