// quarn-launchd: the launchd stand-in of the system root (QUARN_SYSTEM_ROOT).
// It runs the jobs installed in the root on demand; see supervisor.h.
//
//   quarn-launchd [--notify-ready]

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/launchd/job_blessing_server.h"
#include "platform/launchd/launchd_error.h"
#include "platform/launchd/supervisor.h"
#include "platform/launchd/supervisor_control.h"

int main(int argc, char** argv) {
  CLI::App app("Runs the launch daemons of the Quarn system root on demand", "quarn-launchd");
  quarn::launchd::SupervisorOptions options;
  app.add_flag("--notify-ready", options.notifyReady,
               "Write \"ready\" to standard output once every service is bound");
  CLI11_PARSE(app, argc, argv);
  try {
    // Privileged helpers are blessed here, then loaded like any replaced job.
    // Where blessing is served already (another supervisor of this root),
    // the supervisor says why it cannot start.
    std::optional<quarn::launchd::JobBlessingServer> blessing;
    try {
      blessing.emplace(quarn::launchd::JobBlessingServer::bindServiceSocket(),
                       [](const std::string& label) { quarn::launchd::requestJobLoad(label); });
    } catch (const quarn::launchd::JobBlessingError& error) {
      std::fprintf(stderr, "quarn-launchd: no job blessing: %s\n", error.what());
    }
    return quarn::launchd::runSupervisor(options);
  } catch (const quarn::launchd::LaunchdError& error) {
    std::fprintf(stderr, "quarn-launchd: %s\n", error.what());
    return 1;
  }
}
