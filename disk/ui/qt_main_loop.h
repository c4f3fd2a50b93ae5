#pragma once
// Qt's event loop drives the main thread: the main run loop's work (hops from
// other threads, timers, descriptor sources) is served from it, also inside
// Qt's nested loops of modal dialogs, so a thread that waits for the main
// thread never waits for a dialog to close. The pacer runs Qt's loop in place
// for the application's waits, so windows keep painting meanwhile.

#include <memory>

#include "disk/app/pacer.h"

class QSocketNotifier;
class QTimer;

namespace quarn::disk::ui {

class MainLoopBridge {
public:
  // Binds the main run loop (RunLoop::main(), which must exist) to Qt.
  MainLoopBridge();
  ~MainLoopBridge();
  MainLoopBridge(const MainLoopBridge&) = delete;
  MainLoopBridge& operator=(const MainLoopBridge&) = delete;

private:
  std::unique_ptr<QSocketNotifier> wake_;
  std::unique_ptr<QTimer> heartbeat_;
};

// runFor() on the main thread runs Qt's loop; everything else is the run
// loop pacer's.
std::shared_ptr<Pacer> qtPacer();

}  // namespace quarn::disk::ui
