// quarn-launchd: the launchd stand-in of the system root (QUARN_SYSTEM_ROOT).
// It runs the jobs installed in the root on demand; see supervisor.h.
//
//   quarn-launchd [--notify-ready]

#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "platform/launchd/launchd_error.h"
#include "platform/launchd/supervisor.h"

int main(int argc, char** argv) {
  CLI::App app("Runs the launch daemons of the Quarn system root on demand", "quarn-launchd");
  quarn::launchd::SupervisorOptions options;
  app.add_flag("--notify-ready", options.notifyReady,
               "Write \"ready\" to standard output once every service is bound");
  CLI11_PARSE(app, argc, argv);
  try {
    return quarn::launchd::runSupervisor(options);
  } catch (const quarn::launchd::LaunchdError& error) {
    std::fprintf(stderr, "quarn-launchd: %s\n", error.what());
    return 1;
  }
}
