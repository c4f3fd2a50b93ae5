/*
 * Turns the storage server's record of one item into the texts and button states of a property
 * window, and runs the operations behind the buttons. A record enters through setTpp, which
 * refills texts_ and controls_ for the window's kind and then notifies the skin. Lock operations
 * and a successful stop of a publication end by fetching the record again, so the buttons follow
 * the server's state. Both structs outlive a change of item, so a value that a set-up leaves
 * unassigned is still the previous item's. Without a volume from setTdfs, reloads and server
 * operations do nothing.
 */
#include "disk/views/property_view_model.h"

#include "disk/views/publication_view_model.h"
#include "disk/webdav/common_utils.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {
namespace {

std::string valueOrEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

// A folder type set on the item withdraws both the publish and the delivery button in either
// window.
bool hasFolderType(const TDTamberPropertyParameter& p) {
  return p.webPubParam && !p.webPubParam->foldertype.empty();
}

// A record without publication parameters counts as a plain publication, not as a delivery.
bool isDelivery(const TDTamberPropertyParameter& p) { return p.webPubParam && p.webPubParam->isWebDelivery; }

// An owner that is present but empty is treated like a missing one.
bool hasOwner(const TDTamberPropertyParameter& p) { return p.lockOwner && !p.lockOwner->empty(); }

}  // namespace

// The publication model and the clipboard function may both be empty: the actions that use them
// test them first.
PropertyViewModel::PropertyViewModel(Kind kind, std::shared_ptr<PublicationViewModel> publication,
                                     std::function<void(const std::string&)> copyToClipboard)
    : kind_(kind), publication_(std::move(publication)), copyToClipboard_(std::move(copyToClipboard)) {}

// Puts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// that is before index 1 (six left) and index 4 (three left). The test on i keeps 123 from
// starting with a comma.
std::string PropertyViewModel::groupedDigits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string result;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) result += ',';
    result += digits[i];
  }
  return result;
}

// An empty record is stored too, but then the old texts and controls stay and the skin is not
// notified.
void PropertyViewModel::setTpp(std::optional<TDTamberPropertyParameter> tpp) {
  tpp_ = std::move(tpp);
  setupWindow();
}

void PropertyViewModel::show() {
  windowVisible_ = true;
  changed();
}

// The record and the volume are kept, which is why reloadIfShowing has to test the visibility as
// well as the path.
void PropertyViewModel::closeWindow() {
  windowVisible_ = false;
  changed();
}

void PropertyViewModel::reloadProperty() {
  if (!tpp_ || !tdfs_) return;
  // A record the server no longer gives keeps the one shown.
  auto fresh = tdfs_->getTamberProperty(tpp_->relativePath);
  if (!fresh) return;
  // The local path is carried over from the old record, because reloadIfShowing and
  // openPublication go on identifying the item by it.
  fresh->localPath = tpp_->localPath;
  setTpp(std::move(fresh));
}

void PropertyViewModel::reloadIfShowing(const std::string& localPath) {
  if (windowVisible_ && tpp_ && tpp_->localPath == localPath) reloadProperty();
}

void PropertyViewModel::setupWindow() {
  if (!tpp_) return;
  const auto& p = *tpp_;
  texts_.fileName = p.fileName;
  texts_.localPath = p.localPath;
  texts_.filePath = p.filePath;
  texts_.createUser = valueOrEmpty(p.createUser);
  texts_.lastModifiedUser = valueOrEmpty(p.lastModifiedUser);
  texts_.fileComment = valueOrEmpty(p.fileComment);
  texts_.createDate = TDCommonUtils::getStringForShow(p.createDate);
  texts_.lastModifiedDate = TDCommonUtils::getStringForShow(p.lastModifiedDate);
  // Keeps the part before the first space, so "2030/05/31 12:00:00" shows as "2030/05/31". A text
  // without a space is kept whole, since find then gives npos.
  texts_.expireDate = p.expireDate ? p.expireDate->substr(0, p.expireDate->find(' ')) : std::string();
  if (kind_ == Kind::file)
    setupFileWindow(p);
  else
    setupFolderWindow(p);
  changed();
}

void PropertyViewModel::setupFileWindow(const TDTamberPropertyParameter& p) {
  texts_.fileSize = p.isDirectory ? std::string() : groupedDigits(p.fileSize);
  // An item without an upload date shows its last modification date instead.
  texts_.uploadDate = TDCommonUtils::getStringForShow(p.uploadDate ? p.uploadDate : p.lastModifiedDate);
  texts_.md5 = p.isDirectory ? std::string() : valueOrEmpty(p.md5);

  auto& c = controls_;
  // State 2 is a lock that cancelLock releases with setUnlock, state 1 a read-only flag that it
  // lifts with cancelReadOnly. Either one hides the buttons that would set another.
  switch (p.lockState) {
    case 2:
      texts_.lockParamKey = "TDTamberPropertyWindowController_1";
      texts_.lockOwner = hasOwner(p) ? p.lockOwner : std::nullopt;
      c.lock.visible = false;
      c.readOnly.visible = false;
      c.unlock.visible = p.isLockOwnerMe;
      break;
    case 1:
      texts_.lockParamKey = "TDTamberPropertyWindowController_2";
      c.lock.visible = false;
      c.readOnly.visible = false;
      if (hasOwner(p)) {
        c.unlock.visible = p.isLockOwnerMe;
        texts_.lockOwner = p.lockOwner;
      } else {
        // A read-only flag without a named owner can be lifted by whoever opens the window; with
        // an owner, only by that owner.
        c.unlock.visible = true;
        texts_.lockOwner.reset();
      }
      break;
    case 0:
      texts_.lockParamKey = "TDTamberPropertyWindowController_0";
      texts_.lockOwner.reset();
      c.lock.visible = !p.isDirectory;
      c.readOnly.visible = !p.isDirectory && p.allowReadOnly;
      c.unlock.visible = false;
      break;
    default:
      break;  // left as the previous item left it
  }
  bool locked = p.lockState == 1 || p.lockState == 2;

  if (p.publicAddress) {
    if (p.waitApproval) {
      texts_.webPublicStatusKey = "TDTamberPropertyWindowController_12";
      c.stopPublic.visible = !(p.allowPublic || p.report || locked);
    } else {
      bool delivery = isDelivery(p);
      texts_.webPublicStatusKey = delivery ? "TDTamberPropertyWindowController_4" : "TDTamberPropertyWindowController_3";
      // The right to stop is the one for the kind of publication the item has: the delivery right
      // does not help with a plain publication.
      bool permitted = delivery ? p.allowDelivery : p.allowPublic;
      c.stopPublic.visible = !(!permitted || p.report || locked);
    }
    texts_.webPublicAddress = *p.publicAddress;
    c.copyAddress.visible = true;
    // A published item has to be stopped first; until then neither way of publishing is offered.
    c.webPublic.visible = false;
    c.delivery.visible = false;
  } else {
    texts_.webPublicStatusKey = "TDTamberPropertyWindowController_6";
    texts_.webPublicAddress.clear();
    c.copyAddress.visible = false;
    c.stopPublic.visible = false;
    c.webPublic.visible = !locked && p.allowPublic && !hasFolderType(p);
    // Deliveries need a folder to receive them, so a file does not get this button even when
    // deliveries are allowed.
    c.delivery.visible = !locked && p.allowDelivery && !hasFolderType(p) && p.isDirectory;
  }
  // This must stay last, because it overrides what the branches above decided. The unlock and copy
  // buttons are not touched.
  if (p.permissionReadOnly) {
    c.stopPublic.visible = false;
    c.webPublic.visible = false;
    c.delivery.visible = false;
    c.lock.visible = false;
    c.readOnly.visible = false;
  }
}

void PropertyViewModel::setupFolderWindow(const TDTamberPropertyParameter& p) {
  auto& c = controls_;
  if (p.publicAddress) {
    // For a report the whole publication part disappears: status, address, label and the buttons.
    if (p.report) {
      c.stopPublic.visible = false;
      texts_.webPublicStatusKey.clear();
    } else {
      bool delivery = isDelivery(p);
      texts_.webPublicStatusKey = delivery ? "TDTamberPropertyWindowController_4" : "TDTamberPropertyWindowController_3";
      c.stopPublic.visible = delivery ? p.allowDelivery : p.allowPublic;
    }
    texts_.webPublicAddress = *p.publicAddress;
    c.copyAddress.visible = !p.report;
    c.webPublicLabelVisible = !p.report;
    c.webPublicStatusVisible = !p.report;
    c.webPublicAddressVisible = !p.report;
    c.webPublic.visible = false;
    c.delivery.visible = false;
  } else {
    texts_.webPublicStatusKey = "TDTamberPropertyWindowController_6";
    c.copyAddress.visible = false;
    c.stopPublic.visible = false;
    c.webPublicAddressVisible = false;
    c.webPublicLabelVisible = true;
    c.webPublicStatusVisible = true;
    c.webPublic.visible = p.allowPublic && !hasFolderType(p);
    c.delivery.visible = p.allowDelivery && p.isDirectory && !hasFolderType(p);
  }
  // As in the file window, a read-only permission overrides the choices above and so comes after
  // them.
  if (p.permissionReadOnly) {
    c.stopPublic.visible = false;
    c.webPublic.visible = false;
    c.delivery.visible = false;
  }
}

// --- Actions.

void PropertyViewModel::openPublication(bool delivery) {
  // The order matters: chengemode reads both the mode and the item path, so they are set before
  // it. The window opens only when the configuration succeeded; otherwise the publication model
  // has already dealt with any message.
  if (!tpp_ || !publication_) return;
  if (!publication_->settingWebPublicWindow(delivery)) return;
  publication_->setItemPath(tpp_->localPath);
  if (publication_->chengemode()) publication_->openWebPublicWindow();
}

void PropertyViewModel::setWebPublic() { openPublication(false); }
void PropertyViewModel::setDelivery() { openPublication(true); }

void PropertyViewModel::copyPublicAddress() {
  if (tpp_ && tpp_->publicAddress && copyToClipboard_) copyToClipboard_(*tpp_->publicAddress);
}

void PropertyViewModel::stopPublic() {
  if (!tpp_ || !tdfs_) return;
  bool delivery = isDelivery(*tpp_);
  std::optional<std::string> address;
  // The address sent is the one in the publication parameters, not the record's own publicAddress;
  // without parameters the volume gets none.
  if (tpp_->webPubParam) address = tpp_->webPubParam->publicAddress;
  if (tdfs_->cancelWebpublic(tpp_->relativePath, address)) {
    prompts::showAlert({"Common_WebPublic_Title",
                        delivery ? "TDTamberPropertyWindowController_8" : "TDTamberPropertyWindowController_10",
                        {"Common_Button_OK"}});
    // Reloading swaps the stop button for the publish buttons. After a failure the record stays as
    // it is, and the stop button with it.
    reloadProperty();
  } else {
    prompts::showAlert({"Common_WebPublic_Error_Title",
                        delivery ? "TDTamberPropertyWindowController_7" : "TDTamberPropertyWindowController_9",
                        {"Common_Button_OK"}});
  }
}

void PropertyViewModel::failure() {
  prompts::showAlert({"Common_WebPublic_Title", "TDTamberPropertyWindowController_15", {"Common_Button_OK"}});
}

void PropertyViewModel::goLock() {
  if (!tpp_ || !tdfs_) return;
  // The record is fetched again even after a failure, since the item's lock may have changed on
  // the server since it was last read.
  if (!tdfs_->setLock(tpp_->relativePath)) failure();
  reloadProperty();
}

void PropertyViewModel::goReadonly() {
  if (!tpp_ || !tdfs_) return;
  if (!tdfs_->setReadOnly(tpp_->relativePath)) failure();
  reloadProperty();
}

void PropertyViewModel::cancelLock() {
  if (!tpp_ || !tdfs_) return;
  // done starts as false, so a record in neither lock state reports a failure without a lock call
  // to the server.
  bool done = false;
  if (tpp_->lockState == 1)
    done = tdfs_->cancelReadOnly(tpp_->relativePath);
  else if (tpp_->lockState == 2)
    done = tdfs_->setUnlock(tpp_->relativePath);
  if (!done) failure();
  reloadProperty();
}

}  // namespace quarn::disk
