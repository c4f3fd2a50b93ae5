/*
 * An upload's byte counts become percentages on a shared view model, which is changed through the
 * main thread. Opening names the panel and starts a delayed show; after that, counts arrive by
 * polling or directly through nextStatus(), and finishing cancels both timers before it closes the
 * view. The destructor finishes too, so an abandoned upload still closes its panel.
 */
#include "disk/app/progress.h"

#include <cmath>

#include "disk/app/presenter.h"
#include "disk/webdav/common_utils.h"

namespace quarn::disk {
namespace {

constexpr const char* kTemporaryUploadPrefix = "TamberDiskUploadTemp_";
constexpr auto kAppearAfter = std::chrono::seconds(3);
constexpr auto kPollEvery = std::chrono::seconds(1);

}  // namespace

TDProgressbar::TDProgressbar(std::uint64_t size, int displayType, std::shared_ptr<AppPresenter> presenter,
                             std::shared_ptr<Pacer> pacer)
    : size_(size), presenter_(std::move(presenter)), pacer_(std::move(pacer)),
      view_(std::make_shared<ProgressViewModel>()) {
  view_->open("", displayType);
}

TDProgressbar::~TDProgressbar() { finishProgress(); }

double TDProgressbar::percentage(std::uint64_t bytes, std::uint64_t size) {
  // Equality is tested first, so an empty file counts as complete: 0 of 0 gives 100, not a
  // division by zero.
  if (bytes == size) return 100.0;
  if (size == 0) return 0.0;
  return static_cast<double>(bytes) * 100.0 / static_cast<double>(size);
}

void TDProgressbar::openWindowWithPath(const std::string& serverPath) {
  // "/docs/TamberDiskUploadTemp_a.txt/" becomes "a.txt": trailing slashes go first, then the
  // folders, then the temporary prefix.
  std::string name = serverPath;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (name.rfind(kTemporaryUploadPrefix, 0) == 0) name = name.substr(std::char_traits<char>::length(kTemporaryUploadPrefix));
  auto view = view_;
  auto presenter = presenter_;
  const int type = view_->displayType();
  TDCommonUtils::execMainThread([&] {
    view->open(name, type);
    if (presenter) presenter->showProgress(view);
  });
  // The task holds the view model itself, not this controller, so it needs nothing from the
  // controller when it fires.
  appear_ = pacer_->after(kAppearAfter, [view] { TDCommonUtils::execMainThread([&] { view->show(); }); });
}

void TDProgressbar::setCmd(SentBytes sentBytes) { sent_ = std::move(sentBytes); }

void TDProgressbar::setTimer() {
  if (timer_) return;
  // The task uses this object, so the timer must be cancelled before the object goes;
  // finishProgress() does that from the destructor.
  timer_ = pacer_->schedule(kPollEvery, kPollEvery, [this] { poll(); });
}

void TDProgressbar::poll() {
  if (!sent_) return;
  auto bytes = sent_();
  if (!bytes) return;
  nextStatus(*bytes);
}

void TDProgressbar::nextStatus(std::uint64_t bytes) {
  const double value = percentage(bytes, size_);
  // Cutting instead of rounding keeps the text from reaching 100 early: 199 of 200 bytes gives a
  // bar of 99.5 and the text 99.
  const auto shown = static_cast<std::int64_t>(std::trunc(value));
  auto view = view_;
  TDCommonUtils::execMainThread([&] { view->update(value, shown); });
}

void TDProgressbar::stopTimar() {
  if (timer_) pacer_->cancel(*timer_);
  timer_.reset();
}

void TDProgressbar::finishProgress() {
  if (finished_) return;
  finished_ = true;
  stopTimar();
  if (appear_) pacer_->cancel(*appear_);
  appear_.reset();
  auto view = view_;
  TDCommonUtils::execMainThread([&] { view->close(); });
}

}  // namespace quarn::disk
