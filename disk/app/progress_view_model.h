#pragma once
// The upload progress panel: the file's name, a bar from 0 to 100 and the
// percentage text. The text is a localisation key with its arguments: the
// skin shows "(<percent>% <text of textKey>)". The panel appears only once
// `visible` is set (an upload that ends within 3 seconds never shows it) and
// goes for good when `closed` is set.

#include <cstdint>
#include <string>

#include "disk/app/view_model.h"

namespace quarn::disk {

class ProgressViewModel : public ViewModel {
public:
  const std::string& fileName() const { return fileName_; }
  double barValue() const { return barValue_; }            // 0 to 100
  std::int64_t percentShown() const { return percent_; }   // the bar cut to an integer
  const std::string& textKey() const { return textKey_; }  // "ProgressBar_1", then "ProgressBar_2"
  bool visible() const { return visible_; }
  bool closed() const { return closed_; }
  // The display type the upload asked for (0 for uploads).
  int displayType() const { return displayType_; }

  // Core side.
  void open(std::string fileName, int displayType) {
    fileName_ = std::move(fileName);
    displayType_ = displayType;
    barValue_ = 0;
    percent_ = 0;
    textKey_ = "ProgressBar_1";
    changed();
  }
  void show() {
    if (closed_) return;
    visible_ = true;
    changed();
  }
  void update(double value, std::int64_t percent) {
    if (closed_) return;
    barValue_ = value;
    percent_ = percent;
    textKey_ = "ProgressBar_2";
    changed();
  }
  void close() {
    visible_ = false;
    closed_ = true;
    changed();
  }

private:
  std::string fileName_;
  double barValue_ = 0;
  std::int64_t percent_ = 0;
  std::string textKey_;
  bool visible_ = false;
  bool closed_ = false;
  int displayType_ = 0;
};

}  // namespace quarn::disk
