/*
 * Runs the registry tool once per call and reduces the result to a list or a flag. tool() fixes
 * the executable, the three operations supply the arguments, and paths() also captures standard
 * output and hands it to parsePaths(). An exit with another status than 0 is an ordinary answer
 * here, while exceptions pass through to the caller.
 */
#include "services/installer/plugin_kit.h"

#include "foundation/process_result.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"

namespace quarn::installer::PluginKit {
namespace {

process::LaunchOptions tool(std::vector<std::string> arguments) {
  process::LaunchOptions options;
  options.executable = system::systemPath(system::SystemPath::pluginKitTool).string();
  options.arguments = std::move(arguments);
  return options;
}

}  // namespace

runtime::Async<std::vector<std::string>> paths(const std::string& identifier) {
  std::vector<std::string> arguments{"-m", "-v", "-D", "-i", identifier};
  auto options = tool(std::move(arguments));
  options.standardOutput = process::Stdio::capture();
  auto outcome = co_await process::run(std::move(options));
  // A status of 0 counts only together with a normal exit; any other ending gives an empty list.
  if (outcome.termination.status != 0 || outcome.termination.reason != process::Termination::Reason::exit) {
    co_return std::vector<std::string>{};
  }
  co_return parsePaths(outcome.output);
}

runtime::Async<bool> add(const std::string& path) {
  std::vector<std::string> arguments{"-a", "-v", path};
  auto status = co_await foundation::runProcess(tool(std::move(arguments)));
  co_return status == 0;
}

runtime::Async<bool> remove(const std::string& path) {
  std::vector<std::string> arguments{"-r", path};
  auto status = co_await foundation::runProcess(tool(std::move(arguments)));
  co_return status == 0;
}

std::vector<std::string> parsePaths(std::string_view output) {
  std::vector<std::string> found;
  while (!output.empty()) {
    auto end = output.find_first_of("\r\n");
    auto line = output.substr(0, end);
    if (end == std::string_view::npos) {
      output = {};
    } else {
      // A carriage return followed by a line feed is one line end, and either alone is one too. In
      // "one\t/p1\r\ntwo" the end is at index 7, so 9 characters go and "two" is next.
      bool crlf = output[end] == '\r' && end + 1 < output.size() && output[end + 1] == '\n';
      output.remove_prefix(end + (crlf ? 2 : 1));
    }
    auto tab = line.rfind('\t');
    if (tab != std::string_view::npos && tab + 1 < line.size()) found.emplace_back(line.substr(tab + 1));
  }
  return found;
}

}  // namespace quarn::installer::PluginKit
