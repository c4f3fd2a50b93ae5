/*
 * Passes clock reads and timers to the run-loop pacer, but on the main thread waits in a nested Qt
 * event loop.
 */
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "disk/ui/qt_main_loop.h"
#include "platform/runloop/main_executor.h"

namespace quarn::disk::ui {
namespace {

class QtPacer : public Pacer {
public:
  time::Instant now() const override { return base_->now(); }
  void runFor(time::Duration duration) override {
    if (!runloop::isMainThread()) return base_->runFor(duration);
    QEventLoop loop;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // The cast drops fractions, so 1.9 ms waits 1 ms. The cap of 1 << 30 ms, about 12 days, keeps
    // the value within int.
    QTimer::singleShot(static_cast<int>(std::min<long long>(ms, 1 << 30)), &loop, &QEventLoop::quit);
    loop.exec();
  }
  TimerId schedule(time::Duration delay, time::Duration repeat, Task task) override {
    return base_->schedule(delay, repeat, std::move(task));
  }
  void cancel(TimerId id) override { base_->cancel(id); }

private:
  std::shared_ptr<Pacer> base_ = runLoopPacer();
};

}  // namespace

std::shared_ptr<Pacer> qtPacer() { return std::make_shared<QtPacer>(); }

}  // namespace quarn::disk::ui
