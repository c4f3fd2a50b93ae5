#pragma once
// The small floating window that shows what the application is doing while
// it waits (automatic mounts, quitting). The skin shows it when `visible`,
// floating above other windows, with the localised text of `messageKey`, and
// raises it whenever `raiseCount` grows.

#include <cstdint>
#include <string>

#include "disk/app/view_model.h"

namespace quarn::disk {

class ConnectingWindowViewModel : public ViewModel {
public:
  bool visible() const { return visible_; }
  const std::string& messageKey() const { return messageKey_; }
  std::uint64_t raiseCount() const { return raiseCount_; }
  bool floating() const { return true; }

  // Core side.
  void setMessageKey(std::string key) {
    messageKey_ = std::move(key);
    changed();
  }
  // Makes it visible and brings it to the front.
  void bringToFront() {
    visible_ = true;
    ++raiseCount_;
    changed();
  }
  void hide() {
    visible_ = false;
    changed();
  }

private:
  bool visible_ = false;
  std::string messageKey_;
  std::uint64_t raiseCount_ = 0;
};

}  // namespace quarn::disk
