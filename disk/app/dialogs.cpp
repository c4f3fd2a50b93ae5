/*
 * Turns the arguments of the alert and message calls into request objects and hands those to
 * platform/prompts, which shows them. OVAlert keeps its request from construction until runModal
 * sends it; showErrorMessage does both steps in one call.
 */
#include "disk/app/dialogs.h"

namespace quarn::disk {

// An absent button leaves no gap, so answers count the buttons shown: with the first and third
// given, the third becomes the second key and answers 1001.
OVAlert OVAlert::alertWithMessageText(std::string titleKey, std::optional<std::string> defaultButton,
                                      std::optional<std::string> alternateButton,
                                      std::optional<std::string> otherButton, std::string messageKey,
                                      std::vector<std::string> arguments) {
  OVAlert alert;
  alert.request_.titleKey = std::move(titleKey);
  alert.request_.messageKey = std::move(messageKey);
  alert.request_.arguments = std::move(arguments);
  // Whatever keys a new request starts with must go, or the answer numbers would shift.
  alert.request_.buttonKeys.clear();
  // Buttons are added in order, each only when present; without a first
  // button the system's single default button is shown.
  for (auto* button : {&defaultButton, &alternateButton, &otherButton})
    if (*button) alert.request_.buttonKeys.push_back(**button);
  if (alert.request_.buttonKeys.empty()) alert.request_.buttonKeys.push_back("Common_Button_OK");
  return alert;
}

int OVAlert::runModal() const { return prompts::showAlert(request_); }

bool TDModelessMessage::ShowMessageModeless(std::string messageKey, std::optional<std::string> titleKey,
                                            std::vector<std::string> arguments) {
  // Title and texts stay keys here; no wording is looked up.
  prompts::ModelessMessageRequest request;
  request.titleKey = titleKey.value_or("Common_Error_Title");
  request.messageKey = std::move(messageKey);
  request.arguments = std::move(arguments);
  return prompts::showModelessMessage(request);
}

int showErrorMessage(const std::string& messageKey, std::vector<std::string> arguments) {
  return OVAlert::alertWithMessageText("Common_Error_Title", "Common_Button_OK", std::nullopt, std::nullopt,
                                       messageKey, std::move(arguments))
      .runModal();
}

}  // namespace quarn::disk
