// The mount daemon: "server" (the default) serves the daemon and mount
// services; "preflight -u <uid>" is the short-lived child that checks the
// file-system modules as that user.

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "daemon/device.h"
#include "daemon/mount_points.h"
#include "daemon/preflight.h"
#include "daemon/server.h"
#include "daemon/user.h"
#include "foundation/bundle_helpers.h"
#include "platform/runtime/main.h"
#include "platform/xpc/code_signing_evaluator.h"

int main(int argc, char** argv) {
  using namespace quarn;
  CLI::App app("", "Daemon");
  app.require_subcommand(0, 1);
  auto* preflight = app.add_subcommand("preflight");
  std::optional<daemon::User> user;
  preflight->add_option_function<std::string>(
               "-u,--user",
               [&user](const std::string& text) {
                 user = daemon::User::fromArgument(text);
                 if (!user) throw CLI::ValidationError("--user", "no user with the ID " + text);
               },
               "User")
      ->required();
  auto* server = app.add_subcommand("server");
  CLI11_PARSE(app, argc, argv);

  if (preflight->parsed()) daemon::Preflight::runChild(*user);
  (void)server;
  daemon::raiseDescriptorLimit();
  xpc::installCodeSigningEvaluator();
  // Devices and mount points that earlier volumes left go before any new
  // mount.
  runtime::blockingWait(daemon::Device::detachUnusedDevices());
  daemon::MountPoints::removeLeftOver();
  daemon::ServerSettings settings;
  settings.daemonExecutable = foundation::CommandLine::executableURL();
  daemon::DaemonServer daemonServer = daemon::makeServer(settings);
  daemonServer.server->run();
}
