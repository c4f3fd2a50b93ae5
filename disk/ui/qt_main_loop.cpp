#include "disk/ui/qt_main_loop.h"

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
  if (auto loop = runloop::RunLoop::main()) loop->runPending();
}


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

}  // namespace quarn::disk::ui
