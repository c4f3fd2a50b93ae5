#pragma once
// The `tamberdisk` program: its command line, the hand-over of a link to a
// running instance, and the run of one AppDelegate with a front end. The
// headless front end (console presenter, prompts answered from the saved
// profile, messages to standard error) is used when no other is given; a
// windowed front end (the Qt skin) passes its own FrontEnd.
//
//   tamberdisk [--headless] [LINK]      run (or hand LINK to the running one)
//   tamberdisk --register               write the link handler's desktop entry
//   tamberdisk --help

#include <functional>
#include <memory>
#include <optional>

#include "disk/app/app_delegate.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {

struct FrontEnd {
  std::shared_ptr<AppPresenter> presenter;
  std::shared_ptr<prompts::Prompts> prompts;
  WindowPorts windows;
  // Runs the application's main loop on the main thread until the presenter
  // was told to terminate; answers the exit status. Absent: the main run loop.
  std::function<int()> run;
  // Absent: runLoopPacer().
  std::shared_ptr<Pacer> pacer;
  // Told of the application once it exists, before it launches: the windows
  // behind `windows` show its connections and volumes.
  std::function<void(const std::shared_ptr<AppDelegate>&)> attach;
};

// Called once the command line is understood and this process is the
// running instance; `windowed` is false under --headless.
using FrontEndFactory = std::function<FrontEnd(bool windowed)>;

int tamberdiskMain(int argc, char** argv, const FrontEndFactory& makeFrontEnd = {});

}  // namespace quarn::disk
