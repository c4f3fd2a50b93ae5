/*
 * Builds the parser tree, lets it fill local option variables, and then starts the one operation
 * that was chosen, handing back its exit status. Usage errors and help requests leave at the parse
 * step, before any service is contacted. The subcommands that send a request install the code
 * signing evaluator first and run as coroutines until they finish; bare groups only print help.
 */
#include "app/command_line.h"

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/install_command.h"
#include "app/kernel_extension_command.h"
#include "app/log_command.h"
#include "platform/runtime/main.h"
#include "platform/xpc/code_signing_evaluator.h"

namespace quarn::app {
namespace {

using qnxpc::XPCMethod::StartLog::Mode;

// Runs a command's operation with the main queue served (signal sources live
// there) and answers its exit status.
int run(std::function<runtime::Async<int>()> operation) {
  return runtime::runMain([operation = std::move(operation)]() { return operation(); });
}

// Gives the log operation, which yields no value, the int result that run expects.
runtime::Async<int> logExitingZero(Mode mode) {
  co_await runLog(mode);
  co_return 0;
}

int printHelp(const CLI::App& command) {
  std::cout << command.help();
  return 0;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  CLI::App quarn("Installs the components of Quarn, shows its log and manages its kernel extension", "quarn");
  // A minimum of zero lets a bare `quarn` parse, so it reaches the help at the end.
  quarn.require_subcommand(0, 1);

  auto* install = quarn.add_subcommand("install", "Install the privileged helper and the file system extensions");
  // Kept when -c is absent, so a plain install requests bits 3.
  std::vector<std::string> components{"all"};
  bool force = false;
  install->add_option("-c,--components", components, "Components to install")
      ->check(CLI::IsMember(componentNames()))
      ->default_str("all");
  install->add_flag("-f,--force", force, "Install even what is up to date");

  auto* logGroup = quarn.add_subcommand("log", "Show or stream the log of Quarn");
  logGroup->require_subcommand(0, 1);
  auto* show = logGroup->add_subcommand("show", "Show the stored log entries");
  auto* stream = logGroup->add_subcommand("stream", "Show log entries as they are written, until interrupted");

  auto* kext = quarn.add_subcommand("kernel-extension", "Check, load or unload the kernel extension");
  kext->require_subcommand(0, 1);
  std::string output = "text";
  kext->add_option("--output", output, "Output format")->check(CLI::IsMember({"text", "json"}))->default_str("text");
  auto* check = kext->add_subcommand("check", "Tell whether the kernel extension is loaded");
  auto* load = kext->add_subcommand("load", "Load the kernel extension for this system version");
  auto* unload = kext->add_subcommand("unload", "Unload the kernel extension");

  // Returns from this function on a usage error or --help, so the code below sees accepted values
  // only.
  CLI11_PARSE(quarn, argc, argv);

  if (install->parsed()) {
    xpc::installCodeSigningEvaluator();
    // Capturing by reference works because run returns only after the operation ends, while these
    // locals still exist.
    return run([&] { return runInstall(components, force); });
  }
  if (show->parsed() || stream->parsed()) {
    xpc::installCodeSigningEvaluator();
    const Mode mode = show->parsed() ? Mode::show : Mode::stream;
    return run([mode] { return logExitingZero(mode); });
  }
  // A group also counts as parsed when its subcommand was given, so the subcommands are tested
  // first.
  if (logGroup->parsed()) return printHelp(*logGroup);
  if (check->parsed() || load->parsed() || unload->parsed()) {
    xpc::installCodeSigningEvaluator();
    const OutputFormat format = output == "json" ? OutputFormat::json : OutputFormat::text;
    if (check->parsed()) return run([format] { return runCheck(format); });
    if (load->parsed()) return run([format] { return runLoad(format); });
    return run([format] { return runUnload(format); });
  }
  if (kext->parsed()) return printHelp(*kext);
  return printHelp(quarn);
}

}  // namespace quarn::app
