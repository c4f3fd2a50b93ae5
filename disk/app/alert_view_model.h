#pragma once
// A message box as a skin shows it for prompts::Prompts::alert and for the
// modeless messages: a title key, the message key with its arguments, and the
// buttons in order. Pressing the button at index i answers 1000 + i (1000
// first, 1001 second, 1002 third). A modeless message has the one literal
// button "OK" (`literalButton`), not a localisation key.

#include <optional>
#include <string>
#include <vector>

#include "disk/app/view_model.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {

inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kAlertThirdButtonReturn = 1002;

class AlertViewModel : public ViewModel {
public:
  explicit AlertViewModel(const prompts::AlertRequest& request)
      : titleKey_(request.titleKey),
        messageKey_(request.messageKey),
        arguments_(request.arguments),
        buttonKeys_(request.buttonKeys.empty() ? std::vector<std::string>{"Common_Button_OK"} : request.buttonKeys) {}
  explicit AlertViewModel(const prompts::ModelessMessageRequest& request)
      : titleKey_(request.titleKey.empty() ? "Common_Error_Title" : request.titleKey),
        messageKey_(request.messageKey),
        arguments_(request.arguments),
        literalButton_("OK") {}

  const std::string& titleKey() const { return titleKey_; }
  const std::string& messageKey() const { return messageKey_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // Localisation keys of the buttons; empty when `literalButton` is set.
  const std::vector<std::string>& buttonKeys() const { return buttonKeys_; }
  const std::optional<std::string>& literalButton() const { return literalButton_; }

  void press(std::size_t index) {
    result_ = kAlertFirstButtonReturn + static_cast<int>(index);
    changed();
  }
  std::optional<int> result() const { return result_; }

private:
  std::string titleKey_;
  std::string messageKey_;
  std::vector<std::string> arguments_;
  std::vector<std::string> buttonKeys_;
  std::optional<std::string> literalButton_;
  std::optional<int> result_;
};

}  // namespace quarn::disk
