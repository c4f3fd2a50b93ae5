#pragma once
// The web-publication window: publish an item of a mounted volume on the web
// or open a folder for deliveries, with the server's defaults and forced
// limits applied when the window is configured for the item, and every input
// validated before the request is sent. Refusals are message boxes
// (platform/prompts) under "Common_WebPublic_Error_Title"; a refused
// publication leaves the window open with the user's input.
//
// Expiry days are calendar days of the local time zone: "D days" of the
// server's period is today plus D - 1 calendar days, whatever daylight-saving
// change lies between, and the item's own expiry date is read with the
// 24-hour pattern "yyyy/MM/dd HH:mm:ss". Main thread only.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/view_model.h"
#include "disk/app/window_ports.h"
#include "disk/views/calendar_day.h"
#include "disk/views/controls.h"
#include "disk/views/item_operations.h"

namespace quarn::disk {

inline constexpr double kPublicationWindowWidth = 800.0;
inline constexpr std::size_t kMailAddressFields = 10;
inline constexpr std::size_t kGeneratedPasswordLength = 12;

class PublicationViewModel : public ViewModel, public PublicationWindowPort {
public:
  enum class Mode { publication, delivery };

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit PublicationViewModel(std::shared_ptr<MountedVolumes> volumes, Clock now = nullptr);

  // --- State the skin renders.
  bool windowVisible() const { return windowVisible_; }
  // The item's local path, or nothing (the field shows "AppDelegate_24").
  const std::optional<std::string>& itemPath() const { return itemPath_; }
  Mode mode() const { return mode_; }
  bool publicationItemVisible() const { return publicationItemVisible_; }
  bool deliveryItemVisible() const { return deliveryItemVisible_; }
  const CheckBoxState& useLimitCount() const { return useLimitCount_; }
  const TextFieldState& limitCount() const { return limitCount_; }
  const CheckBoxState& useLimitDate() const { return useLimitDate_; }
  const CalendarDay& limitDate() const { return limitDate_; }
  const CheckBoxState& usePassword() const { return usePassword_; }
  const TextFieldState& password() const { return password_; }
  const ButtonState& generatePassword() const { return generatePassword_; }
  const TextFieldState& comment() const { return comment_; }
  const CheckBoxState& afterSendMail() const { return afterSendMail_; }
  const CheckBoxState& hideSubFolder() const { return hideSubFolder_; }
  const CheckBoxState& useMailAuth() const { return useMailAuth_; }
  const CheckBoxState& limitMailAddress() const { return limitMailAddress_; }
  const std::array<TextFieldState, kMailAddressFields>& mailAddresses() const { return mailAddresses_; }
  bool mailViewVisible() const { return mailViewVisible_; }
  // The window's width for a mail view of `mailViewWidth`.
  double windowWidth(double mailViewWidth) const {
    return mailViewVisible_ ? kPublicationWindowWidth : kPublicationWindowWidth - mailViewWidth;
  }

  // --- The user's edits.
  void selectMode(Mode mode);  // the pop-up; configures anew
  void setUseLimitCount(bool on);
  void setLimitCount(std::string text);
  void setUseLimitDate(bool on);
  void setLimitDate(CalendarDay day);
  void setUsePassword(bool on);
  void setPassword(std::string text);
  void setComment(std::string text);
  void setAfterSendMail(bool on);
  void setHideSubFolder(bool on);
  void setUseMailAuth(bool on);        // also refreshes the mail controls
  void setLimitMailAddress(bool on);   // also refreshes the address fields
  void setMailAddress(std::size_t index, std::string text);

  // --- Actions.
  // Chooses the mode before configuring (settingWebPublicWindow:tdfs:).
  bool settingWebPublicWindow(bool delivery);
  void setItemPath(std::optional<std::string> localPath);
  // Configures the window for the item and the mode (chengemode:); false when
  // the item is on no mounted volume or the server's defaults are missing.
  bool chengemode();
  void openWebPublicWindow();
  // Validates and sends (goWebpublic:); true when the server accepted.
  bool goWebpublic();
  void clearWebpublic() override;
  void resetWebPublicWindow() override;
  void makePassword();

  // Told the local path of an item whose publication changed, so property
  // windows that show it reload.
  void onPublished(std::function<void(const std::string& localPath)> observer) {
    published_ = std::move(observer);
  }

  // 0 for an empty field (skipped) or a valid address (appended), 1 for an
  // invalid one.
  static int checkMailAddress(const std::string& text, std::vector<std::string>& addresses);
  // Characters a link password may not hold.
  static bool isRefusedPasswordCharacter(char c);

private:
  void allOpenWebPublicWindow();
  void switchMailAuth();
  void switchLimitMailAddress();
  CalendarDay today() const;
  std::string serverPath(const ItemOperations& volume) const;
  bool refuse(const std::string& messageKey, std::vector<std::string> arguments = {});

  std::shared_ptr<MountedVolumes> volumes_;
  Clock now_;
  std::function<void(const std::string&)> published_;

  bool windowVisible_ = false;
  std::optional<std::string> itemPath_;
  Mode mode_ = Mode::publication;
  bool publicationItemVisible_ = true;
  bool deliveryItemVisible_ = true;
  CheckBoxState useLimitCount_;
  TextFieldState limitCount_;
  CheckBoxState useLimitDate_;
  CalendarDay limitDate_{};
  CheckBoxState usePassword_;
  TextFieldState password_;
  ButtonState generatePassword_;
  TextFieldState comment_;
  CheckBoxState afterSendMail_;
  CheckBoxState hideSubFolder_;
  CheckBoxState useMailAuth_;
  CheckBoxState limitMailAddress_;
  std::array<TextFieldState, kMailAddressFields> mailAddresses_;
  bool mailViewVisible_ = true;
};

}  // namespace quarn::disk
