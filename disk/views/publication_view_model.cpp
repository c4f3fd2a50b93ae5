/*
 * Configures the publication window for one item and turns its input into a publish request. The
 * mode and the item path are set first; chengemode then opens up the controls and applies the
 * server's forced values, defaults and permissions to them. The user's edits change the same
 * control states, and goWebpublic reads them back, checks them against freshly fetched server
 * settings and sends the request. Success notifies the observer and clears the window, while a
 * refusal shows a message and changes no input.
 */
#include "disk/views/publication_view_model.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string_view>

#include "disk/views/integer_text.h"
#include "disk/webdav/common_utils.h"
#include "platform/crypto/crypto.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {
namespace {

// These 62 characters include none that isRefusedPasswordCharacter rejects, so a generated
// password passes the check in goWebpublic. A change here must keep that true.
constexpr std::string_view kPasswordAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kErrorTitle = "Common_WebPublic_Error_Title";

// The error_code overload does not throw for a missing or unreadable path; such a path counts as a
// file.
bool isFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The server's period in days (at least one), when it names one.
std::optional<int> periodDays(const std::string& text) {
  if (text == "0") return std::nullopt;
  long long days = integerValue(text);
  // Text without leading digits reads as 0 and so names no period, while "30 days" gives 30. The
  // upper bound keeps the cast to int and the later date arithmetic in range.
  if (days < 1 || days > 100000) return std::nullopt;
  return static_cast<int>(days);
}

}  // namespace

// The volumes pointer must not be null, as it is used unchecked once an item path is set. An empty
// clock falls back to the system clock; tests can pass a fixed one.
PublicationViewModel::PublicationViewModel(std::shared_ptr<MountedVolumes> volumes, Clock now)
    : volumes_(std::move(volumes)), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  // Done in the body because today() needs now_ to be set.
  limitDate_ = today();
}

// Read from the clock at each call, so a window left open past midnight is checked against the new
// day.
CalendarDay PublicationViewModel::today() const { return CalendarDay::localDayOf(now_()); }

// Returns false so that a caller can show the message and leave in one statement. The arguments
// are the values for the message text.
bool PublicationViewModel::refuse(const std::string& messageKey, std::vector<std::string> arguments) {
  prompts::showAlert({kErrorTitle, messageKey, {"Common_Button_OK"}, std::move(arguments)});
  return false;
}

// Cuts the mount folder off the local path: with a mount of "/mnt/a", "/mnt/a/docs/x" becomes
// "/docs/x". A path that does not start with the mount folder is passed on unchanged.
std::string PublicationViewModel::serverPath(const ItemOperations& volume) const {
  std::string path = itemPath_.value_or("");
  std::string mount = volume.mountPath();
  return path.compare(0, mount.size(), mount) == 0 ? path.substr(mount.size()) : path;
}

// --- Edits.

void PublicationViewModel::selectMode(Mode mode) {
  // The new mode must be stored first, since chengemode asks the server for the settings of mode_.
  mode_ = mode;
  chengemode();
  changed();
}
void PublicationViewModel::setUseLimitCount(bool on) { useLimitCount_.checked = on; changed(); }
void PublicationViewModel::setLimitCount(std::string text) { limitCount_.text = std::move(text); changed(); }
void PublicationViewModel::setUseLimitDate(bool on) { useLimitDate_.checked = on; changed(); }
void PublicationViewModel::setLimitDate(CalendarDay day) { limitDate_ = day.atMostLatest(); changed(); }
void PublicationViewModel::setUsePassword(bool on) { usePassword_.checked = on; changed(); }
void PublicationViewModel::setPassword(std::string text) { password_.text = std::move(text); changed(); }
void PublicationViewModel::setComment(std::string text) { comment_.text = std::move(text); changed(); }
void PublicationViewModel::setAfterSendMail(bool on) { afterSendMail_.checked = on; changed(); }
void PublicationViewModel::setHideSubFolder(bool on) { hideSubFolder_.checked = on; changed(); }
void PublicationViewModel::setUseMailAuth(bool on) {
  useMailAuth_.checked = on;
  // Runs after the tick is stored, because the dependent controls are derived from it.
  switchMailAuth();
  changed();
}
void PublicationViewModel::setLimitMailAddress(bool on) {
  limitMailAddress_.checked = on;
  switchLimitMailAddress();
  changed();
}
void PublicationViewModel::setMailAddress(std::size_t index, std::string text) {
  // An index beyond the address fields is ignored without a notification.
  if (index >= mailAddresses_.size()) return;
  mailAddresses_[index].text = std::move(text);
  changed();
}

// --- Window set-up.

bool PublicationViewModel::settingWebPublicWindow(bool delivery) {
  // Opened from a button, the window offers just the mode of that button; resetWebPublicWindow
  // brings both entries back.
  mode_ = delivery ? Mode::delivery : Mode::publication;
  publicationItemVisible_ = !delivery;
  deliveryItemVisible_ = delivery;
  changed();
  return true;
}

void PublicationViewModel::setItemPath(std::optional<std::string> localPath) {
  itemPath_ = std::move(localPath);
  changed();
}

// Lifts restrictions left by an earlier item or mode. Only visibility and enabling change; ticks
// and texts are kept, and the caller notifies the skin.
void PublicationViewModel::allOpenWebPublicWindow() {
  for (CheckBoxState* box : {&useLimitCount_, &useLimitDate_, &usePassword_, &afterSendMail_, &hideSubFolder_,
                             &useMailAuth_, &limitMailAddress_}) {
    box->visible = true;
    box->enabled = true;
  }
  for (TextFieldState* field : {&limitCount_, &password_, &comment_}) {
    field->visible = true;
    field->enabled = true;
  }
  for (auto& field : mailAddresses_) {
    field.visible = true;
    field.enabled = true;
  }
  generatePassword_.visible = true;
  generatePassword_.enabled = true;
  mailViewVisible_ = true;
}

// Returns the input to its empty state but leaves the mode and the window's visibility alone;
// clearWebpublic also hides the window.
void PublicationViewModel::resetWebPublicWindow() {
  itemPath_.reset();
  for (CheckBoxState* box : {&useLimitCount_, &useLimitDate_, &usePassword_, &afterSendMail_, &hideSubFolder_,
                             &useMailAuth_, &limitMailAddress_})
    box->checked = false;
  for (TextFieldState* field : {&limitCount_, &password_, &comment_}) field->text.clear();
  for (auto& field : mailAddresses_) field.text.clear();
  limitDate_ = today();
  publicationItemVisible_ = true;
  deliveryItemVisible_ = true;
  allOpenWebPublicWindow();
  changed();
}

// The mail controls form a chain: the mail box enables the limit box, and both together decide
// about the address fields.
void PublicationViewModel::switchMailAuth() {
  limitMailAddress_.enabled = useMailAuth_.checked;
  switchLimitMailAddress();
}

void PublicationViewModel::switchLimitMailAddress() {
  // While the limit box can be used, its tick decides. When it is hidden because anonymous access
  // is not permitted, addresses are required and the fields follow the mail box. With the mail box
  // off, the limit box is disabled and the result is false.
  bool enabled = limitMailAddress_.visible && limitMailAddress_.enabled ? limitMailAddress_.checked
                                                                        : useMailAuth_.checked;
  for (auto& field : mailAddresses_) field.enabled = enabled;
}

bool PublicationViewModel::chengemode() {
  // Has to come first, since the steps below mostly hide or disable and would otherwise add to the
  // previous item's restrictions.
  allOpenWebPublicWindow();
  auto volume = itemPath_ ? volumes_->volumeForPath(*itemPath_) : nullptr;
  // No item or no volume is not reported: the controls stay open and the caller just gets false.
  // Missing server settings do show a message.
  if (!volume) {
    changed();
    return false;
  }
  bool folder = isFolder(*itemPath_);
  bool delivery = mode_ == Mode::delivery;
  auto container = volume->getServerCollectionContainer(delivery, serverPath(*volume));
  if (!container) {
    changed();
    return refuse("AppDelegate_42");
  }
  const auto& c = *container;

  useLimitCount_.titleKey = delivery ? "AppDelegate_43" : "AppDelegate_46";
  afterSendMail_.titleKey = delivery ? "AppDelegate_44" : "AppDelegate_47";
  hideSubFolder_.titleKey = delivery ? "AppDelegate_45" : "AppDelegate_48";

  // The box follows the server's default in both modes: for publications the
  // server's property holds its inverse.
  if (!folder) {
    hideSubFolder_.visible = false;
    hideSubFolder_.checked = false;
  } else if (delivery ? c.collectionDeliveryFileNotVisible : c.collectionWebPubSubFolNotVisibile) {
    // A rule of the collection ticks the box and locks it, whereas a mere default only sets the
    // tick and leaves the choice to the user.
    hideSubFolder_.checked = true;
    hideSubFolder_.enabled = false;
  } else {
    hideSubFolder_.checked = delivery ? c.defaultDeliveryFileNotVisible : !c.defaultWebPubSubFolNotVisible;
  }

  if (!volume->allowSendMail(delivery)) {
    // The volume's permission is tested before the collection's settings, so a forced mail cannot
    // appear where sending is not allowed.
    afterSendMail_.visible = false;
    afterSendMail_.checked = false;
  } else if (c.collectionSendMailAfterDownload) {
    afterSendMail_.checked = true;
    afterSendMail_.enabled = false;
  } else if (c.defaultSendMailAfterDownload) {
    afterSendMail_.checked = true;
  }

  auto mail = volume->mailAuth(delivery);
  if (!mail.allowed) {
    mailViewVisible_ = false;
  } else {
    useMailAuth_.enabled = !mail.inForce;
    useMailAuth_.checked = mail.inForce || c.defaultPublicMailauthWebpubUse;
    limitMailAddress_.visible = mail.anonymous;
    limitMailAddress_.checked = c.defaultPublicMailauthWebpubOnymous;
    // Comes after the assignments above because it derives the enabled states from them.
    switchMailAuth();
    mailViewVisible_ = true;
  }

  if (c.collectionDownloadCountFlg) {
    useLimitCount_.checked = true;
    useLimitCount_.enabled = false;
  } else if (c.defaultDownloadCountFlg) {
    useLimitCount_.checked = true;
  }
  // A default of zero leaves the count field's text as it was.
  if (c.defaultDownloadCount != 0) limitCount_.text = std::to_string(c.defaultDownloadCount);

  if (c.collectionPublicExpire) {
    useLimitDate_.checked = true;
    useLimitDate_.enabled = false;
  } else if (c.defaultWebpubExpireFlg) {
    useLimitDate_.checked = true;
  }
  // The collection's own period takes precedence, and the general default counts only when that
  // names none. A period of 1 gives today and 7 gives six days from now; with neither, the date
  // stays as it is.
  auto days = periodDays(c.collectionPublicExpireDay);
  if (!days) days = periodDays(c.defaultWebpubExpire);
  if (days) limitDate_ = today().plusDays(*days - 1).atMostLatest();

  if (c.collectionWebPubPassword) {
    usePassword_.checked = true;
    usePassword_.enabled = false;
  } else if (c.defaultWebpubPasswordFlg) {
    usePassword_.checked = true;
  } else if (c.hideWebPubPassword) {
    // Reached only when a password is neither forced nor on by default, so hiding cannot remove a
    // required one. The tick and the text are cleared as well, so nothing the user can't see is
    // sent.
    usePassword_.visible = false;
    usePassword_.checked = false;
    usePassword_.enabled = false;
    password_.visible = false;
    password_.text.clear();
    password_.enabled = false;
    generatePassword_.visible = false;
  }
  changed();
  return true;
}

void PublicationViewModel::openWebPublicWindow() {
  if (windowVisible_) return;
  windowVisible_ = true;
  changed();
}

void PublicationViewModel::clearWebpublic() {
  resetWebPublicWindow();
  windowVisible_ = false;
  changed();
}

// --- Publishing.

int PublicationViewModel::checkMailAddress(const std::string& text, std::vector<std::string>& addresses) {
  if (text.empty()) return 0;
  if (!TDCommonUtils::checkEMail(text)) return 1;
  addresses.push_back(text);
  return 0;
}

bool PublicationViewModel::isRefusedPasswordCharacter(char c) {
  // The set is the two angle brackets, the backslash, both kinds of quote and the ampersand.
  return std::string_view("<>\\\"'&").find(c) != std::string_view::npos;
}

bool PublicationViewModel::goWebpublic() {
  if (!itemPath_) return refuse("AppDelegate_27");
  auto volume = volumes_->volumeForPath(*itemPath_);
  if (!volume) return refuse("AppDelegate_58");

  WebPublicParameter params;
  std::string path = serverPath(*volume);
  bool folder = isFolder(*itemPath_);
  auto property = volume->getTamberProperty(path);
  params.isWebDelivery = mode_ == Mode::delivery;
  // Fetched again instead of kept from chengemode, so the limits checked are those in force when
  // the user publishes.
  auto container = volume->getServerCollectionContainer(params.isWebDelivery, path);
  if (!container) return refuse("AppDelegate_28");

  if (useMailAuth_.checked) {
    params.publicMmailAuth = true;
    // Anonymous access needs a visible, unticked limit box. If the box is hidden, its tick is
    // ignored and addresses are required.
    if (limitMailAddress_.visible && !limitMailAddress_.checked) {
      params.publicMmailAuthAnonymous = true;
    } else {
      // Blank fields are skipped and the first invalid address ends the attempt. If all fields are
      // blank, the list stays empty and is refused below.
      for (const auto& field : mailAddresses_)
        if (checkMailAddress(field.text, params.mailAuthMailAddressList) != 0) return refuse("AppDelegate_29");
      if (params.mailAuthMailAddressList.empty()) return refuse("AppDelegate_30");
    }
  }

  if (hideSubFolder_.checked) {
    // The one box stands for a different request field in each mode.
    if (params.isWebDelivery)
      params.uploadFileNotVisible = true;
    else
      params.subFolderNotVisible = true;
  }

  if (useLimitCount_.checked) {
    long long count = integerValue(limitCount_.text);
    // Also catches a blank or non-numeric field, which reads as 0.
    if (count < 1) return refuse("AppDelegate_32");
    // When the collection forces a count, its default is also the maximum: with 5, a 6 is refused
    // and the message names 5.
    if (container->collectionDownloadCountFlg && count > container->defaultDownloadCount)
      return refuse("AppDelegate_33", {std::to_string(container->defaultDownloadCount)});
    // A count above the int range is capped: 3000000000 is sent as 2147483647.
    params.downloadCount = static_cast<int>(std::min<long long>(count, INT_MAX));
  }

  if (useLimitDate_.checked) {
    params.isExpire = true;
    CalendarDay chosen = limitDate_;
    CalendarDay now = today();
    // Today itself is still accepted.
    if (chosen < now) return refuse("AppDelegate_34");
    if (property && property->expireDate) {
      // The link may end on the item's own last day but not later. An expiry text that can't be
      // parsed sets no limit.
      if (auto own = CalendarDay::parseDateTime(*property->expireDate); own && chosen > *own)
        return refuse(folder ? "AppDelegate_64" : "AppDelegate_65");
    }
    if (container->collectionPublicExpire) {
      long long days = integerValue(container->collectionPublicExpireDay);
      // integerValue can return the limits of long long, so the value is bounded before the cast
      // to int and the date arithmetic.
      days = std::clamp<long long>(days, -100000, 100000);
      // The last permitted day counts today as the first: a period of 7 allows up to six days from
      // now, and the message names 6.
      if (chosen > now.plusDays(static_cast<int>(days) - 1))
        return refuse("AppDelegate_35", {std::to_string(days - 1)});
    }
    params.expire = chosen.localStart();
  }

  if (!comment_.text.empty()) params.comment = comment_.text;

  if (usePassword_.checked) {
    if (password_.text.empty()) return refuse("AppDelegate_36");
    if (std::any_of(password_.text.begin(), password_.text.end(), isRefusedPasswordCharacter))
      return refuse("AppDelegate_37");
    params.password = password_.text;
  }

  if (afterSendMail_.checked) params.afterSendMail = true;

  std::string answer = volume->setWebpublic(path, params);
  // Both failing answers return before anything is cleared, so the user can correct the input and
  // try again.
  if (answer.empty()) return refuse("AppDelegate_41");
  if (answer == "notAllow") return refuse("AppDelegate_38");
  prompts::showAlert({"Common_WebPublic_Title", params.isWebDelivery ? "AppDelegate_39" : "AppDelegate_40",
                      {"Common_Button_OK"}});
  // The observer receives a reference, and this copy stays valid even if the observer changes the
  // item path. It is called before clearWebpublic drops the path.
  std::string published = *itemPath_;
  if (published_) published_(published);
  clearWebpublic();
  return true;
}

void PublicationViewModel::makePassword() {
  // Uniform over the alphabet: bytes at or above the largest multiple of its
  // size are drawn again.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  std::string result;
  while (result.size() < kGeneratedPasswordLength) {
    // Each round draws 24 bytes for 12 characters, so one round is usually enough; the outer loop
    // covers a round that drops too many.
    for (unsigned char byte : crypto::randomBytes(kGeneratedPasswordLength * 2)) {
      // 256 % 62 is 8, so the limit is 248 and bytes 248 to 255 are dropped. Each character then
      // has exactly four byte values; taking the rest too would favour the first eight.
      if (byte >= kLimit) continue;
      result += kPasswordAlphabet[byte % kPasswordAlphabet.size()];
      if (result.size() == kGeneratedPasswordLength) break;
    }
  }
  // The password box is not ticked here, and goWebpublic sends the password only when it is.
  password_.text = result;
  changed();
}

}  // namespace quarn::disk
