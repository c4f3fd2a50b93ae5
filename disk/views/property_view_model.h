#pragma once
// The file and the folder property window: the storage server's properties of
// one item of a mounted volume, which of the publication, lock and read-only
// buttons apply to it, and the operations behind them. One view model of each
// kind is made on first use and reused for every later item; closing only
// hides the window. A lock state other than 0, 1 or 2 leaves the lock part as
// the previous item left it.
//
// Texts are localisation keys where the window shows a fixed text (the
// publication status, the lock text); the skin looks them up. Main thread
// only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "disk/app/view_model.h"
#include "disk/views/controls.h"
#include "disk/views/item_operations.h"

namespace quarn::disk {

class PublicationViewModel;

struct PropertyTexts {
  std::string fileName;
  std::string localPath;
  std::string filePath;
  std::string createUser;
  std::string lastModifiedUser;
  std::string fileSize;  // "1,234,567" (the skin adds the unit text), empty for a folder
  std::string createDate;
  std::string lastModifiedDate;
  std::string uploadDate;
  std::string expireDate;
  std::string md5;
  std::string fileComment;
  std::string webPublicStatusKey;  // empty: no status
  std::string webPublicAddress;
  std::string lockParamKey;                // file window only
  std::optional<std::string> lockOwner;   // shown in brackets after the lock text
};

struct PropertyControls {
  ButtonState webPublic;
  ButtonState delivery;
  ButtonState copyAddress;
  ButtonState stopPublic;
  ButtonState lock;      // file window only
  ButtonState readOnly;  // file window only
  ButtonState unlock;    // file window only
  bool webPublicLabelVisible = true;
  bool webPublicStatusVisible = true;
  bool webPublicAddressVisible = true;
};

class PropertyViewModel : public ViewModel {
public:
  enum class Kind { file, folder };

  PropertyViewModel(Kind kind, std::shared_ptr<PublicationViewModel> publication,
                    std::function<void(const std::string&)> copyToClipboard);

  Kind kind() const { return kind_; }
  bool windowVisible() const { return windowVisible_; }
  const std::optional<TDTamberPropertyParameter>& tpp() const { return tpp_; }
  const PropertyTexts& texts() const { return texts_; }
  const PropertyControls& controls() const { return controls_; }

  // "1234567" as "1,234,567".
  static std::string groupedDigits(std::uint64_t value);

  // The owner sets the volume, then the record, then shows the window.
  void setTdfs(std::shared_ptr<ItemOperations> tdfs) { tdfs_ = std::move(tdfs); }
  void setTpp(std::optional<TDTamberPropertyParameter> tpp);
  void show();
  void closeWindow();
  void reloadProperty();
  // Reloads when the window is visible and shows the item at `localPath`.
  void reloadIfShowing(const std::string& localPath);

  // Actions.
  void setWebPublic();
  void setDelivery();
  void copyPublicAddress();
  void stopPublic();
  void goLock();       // file window only
  void goReadonly();   // file window only
  void cancelLock();   // file window only

private:
  void setupWindow();
  void setupFileWindow(const TDTamberPropertyParameter& p);
  void setupFolderWindow(const TDTamberPropertyParameter& p);
  void openPublication(bool delivery);
  void failure();

  Kind kind_;
  std::shared_ptr<PublicationViewModel> publication_;
  std::function<void(const std::string&)> copyToClipboard_;
  std::shared_ptr<ItemOperations> tdfs_;
  std::optional<TDTamberPropertyParameter> tpp_;
  bool windowVisible_ = false;
  PropertyTexts texts_;
  PropertyControls controls_;
};

}  // namespace quarn::disk
