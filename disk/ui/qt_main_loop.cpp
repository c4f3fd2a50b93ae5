#include "disk/ui/qt_main_loop.h"

#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk::ui {
namespace {

// Timers and descriptor sources of the main run loop (a quit signal, a timer
// set from the main thread itself) have no wake-up of their own for Qt; a
// turn this often serves them.
constexpr int kHeartbeatMs = 100;

void serveMainRunLoop() {
  if (auto loop = runloop::RunLoop::main()) loop->runFor(time::Duration::zero());
}

class QtPacer : public Pacer {
public:
  time::Instant now() const override { return base_->now(); }
  void runFor(time::Duration duration) override {
    if (!runloop::isMainThread()) return base_->runFor(duration);
    QEventLoop loop;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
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

MainLoopBridge::MainLoopBridge() {
  auto loop = runloop::RunLoop::main();
  if (!loop) throw runloop::MainExecutorUnavailable("Qt front end: no main run loop");
  wake_ = std::make_unique<QSocketNotifier>(loop->wakeDescriptor(), QSocketNotifier::Read);
  QObject::connect(wake_.get(), &QSocketNotifier::activated, [] { serveMainRunLoop(); });
  heartbeat_ = std::make_unique<QTimer>();
  QObject::connect(heartbeat_.get(), &QTimer::timeout, [] { serveMainRunLoop(); });
  heartbeat_->start(kHeartbeatMs);
}

MainLoopBridge::~MainLoopBridge() = default;

std::shared_ptr<Pacer> qtPacer() { return std::make_shared<QtPacer>(); }

}  // namespace quarn::disk::ui
