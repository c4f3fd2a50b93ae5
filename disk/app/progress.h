#pragma once
// The upload progress panel's controller (TDProgressbar). The upload's thread
// drives it: open with the server path, then either poll the bytes sent every
// second or report them after each part, then finish. The panel appears only
// 3 seconds after opening, so an upload that ends sooner never shows it. The
// view model is changed on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "disk/app/pacer.h"
#include "disk/app/progress_view_model.h"
#include "disk/webdav/upload_progress.h"

namespace quarn::disk {

class AppPresenter;

class TDProgressbar : public UploadProgress {
public:
  TDProgressbar(std::uint64_t size, int displayType, std::shared_ptr<AppPresenter> presenter,
                std::shared_ptr<Pacer> pacer);
  ~TDProgressbar() override;

  void openWindowWithPath(const std::string& serverPath) override;
  // `sentBytes` answers nothing when there is no request, or it was already
  // released.
  void setCmd(SentBytes sentBytes) override;
  void setTimer() override;
  void nextStatus(std::uint64_t bytes) override;
  void stopTimar() override;
  void finishProgress() override;

  const std::shared_ptr<ProgressViewModel>& viewModel() const { return view_; }
  // The percentage for a byte count: exactly 100 at the size.
  static double percentage(std::uint64_t bytes, std::uint64_t size);

private:
  void poll();
  std::uint64_t size_;
  std::shared_ptr<AppPresenter> presenter_;
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<ProgressViewModel> view_;
  SentBytes sent_;
  std::optional<Pacer::TimerId> appear_;
  std::optional<Pacer::TimerId> timer_;
  bool finished_ = false;
};

}  // namespace quarn::disk
