#pragma once
// A test server program that says "PORT <n>\n" on its standard output once it
// listens, and serves until its standard input closes. Header-only, like
// ready_process.h; its users link quarn_process.

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/process/process.h"

namespace quarn::testing {

struct PortServerProcess {
  std::shared_ptr<process::Process> process;
  int input = -1;  // its standard input; closing it stops the server
  int port = 0;
};

// Starts `options` with its standard input and output on pipes and reads the
// port it announces; throws std::runtime_error, naming `who`, when it cannot
// be started or announces none.
inline PortServerProcess launchPortServer(process::LaunchOptions options, std::string_view who) {
  options.standardInput = process::Stdio::pipe();
  options.standardOutput = process::Stdio::pipe();
  PortServerProcess server;
  try {
    server.process = process::Process::launch(std::move(options));
  } catch (const process::LaunchError& error) {
    throw std::runtime_error(fmt::format("{}: {} (run scripts/setup)", who, error.what()));
  }
  server.input = server.process->takePipe(process::StandardStream::input);
  const int output = server.process->takePipe(process::StandardStream::output);
  std::string line;
  char c;
  while (::read(output, &c, 1) == 1 && c != '\n') line += c;
  ::close(output);
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error(fmt::format("{}: no port announced, got '{}'", who, line));
  }
  server.port = std::stoi(line.substr(5));
  return server;
}

}  // namespace quarn::testing
