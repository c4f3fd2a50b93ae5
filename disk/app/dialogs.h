#pragma once
// Message boxes of the disk client (OVAlert, TDModelessMessage) on top of
// platform/prompts: an alert is built from a title key, up to three button
// keys and a message key with its arguments, and shown on the main thread;
// the answer is 1000 for the first button, 1001 the second, 1002 the third.
// Modeless messages return at once; at most six are outstanding, further
// ones are dropped until the user dismisses one.

#include <optional>
#include <string>
#include <vector>

#include "disk/app/alert_view_model.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {

class OVAlert {
public:
  static OVAlert alertWithMessageText(std::string titleKey, std::optional<std::string> defaultButton,
                                      std::optional<std::string> alternateButton,
                                      std::optional<std::string> otherButton, std::string messageKey,
                                      std::vector<std::string> arguments = {});
  // Any thread; blocks until the user answered.
  int runModal() const;
  const prompts::AlertRequest& request() const { return request_; }

private:
  prompts::AlertRequest request_;
};

struct TDModelessMessage {
  // An absent title is "Common_Error_Title". False when dropped.
  static bool ShowMessageModeless(std::string messageKey, std::optional<std::string> titleKey,
                                  std::vector<std::string> arguments = {});
};

// The usual error box: title "Common_Error_Title", button "Common_Button_OK".
int showErrorMessage(const std::string& messageKey, std::vector<std::string> arguments = {});

}  // namespace quarn::disk
