/*
 * Parses a mount command line and has the matching file-system module carry out the mount. The
 * module must be registered, enabled and validly signed before it is started. It is launched as a
 * process of its own with the write end of a pipe, on which it sends one line saying whether the
 * mount worked. That line, or its absence by the deadline, decides the exit status. After a
 * success the module keeps running while the tool returns; without a usable report it is waited
 * for and its end is described.
 */
#include "platform/tools/mount/mount_command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/bundle/bundle.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/static_code.h"
#include "platform/process/process.h"
#include "platform/system/unique_fd.h"
#include "platform/tools/mount/mount_report.h"
#include "platform/tools/pluginkit/plugin_registry.h"

extern char** environ;

namespace quarn::mounttool {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The descriptor's number inside the module; the module learns it from the environment variable
// set in runMount.
constexpr int moduleReportFd = 3;

template <class... A>
void complain(fmt::format_string<A...> format, A&&... arguments) {
  std::fprintf(stderr, "mount: %s\n", fmt::format(format, std::forward<A>(arguments)...).c_str());
}

// The executable of the enabled, validly signed build for the type; the exit
// status otherwise.
tl::expected<fs::path, int> moduleExecutable(const std::string& type) {
  auto identifier = pluginkit::moduleIdentifierForType(type);
  std::optional<pluginkit::Registration> registration;
  try {
    registration = pluginkit::enabledModuleForType(type);
    if (!registration) {
      // Both cases end with the same status; the second lookup only tells a module that is not
      // registered from one that is not enabled.
      if (pluginkit::registrationsOf(identifier).empty())
        complain("no file-system module {} is registered for the type {}", identifier, type);
      else
        complain("the file-system module {} is not enabled", identifier);
      return tl::unexpected(unavailableStatus);
    }
  } catch (const pluginkit::RegistryError& error) {
    complain("{}", error.what());
    return tl::unexpected(systemFailureStatus);
  }
  // The identifier is ours, never the registry's text: nothing from outside
  // becomes part of the requirement.
  auto requirement =
      codesign::Requirement::compile(fmt::format("anchor apple generic and identifier \"{}\"", identifier));
  auto code = codesign::StaticCode::create(registration->path);
  // Code that cannot be opened, or a requirement that does not compile, counts as not signed, so a
  // failed preparation ends in a refusal.
  auto status = code && requirement ? code->checkValidity(&*requirement) : codesign::CodeStatus::notSigned;
  if (status != codesign::CodeStatus::valid) {
    complain("the file-system module at {} is refused: {}", registration->path.string(), codesign::describe(status));
    return tl::unexpected(unavailableStatus);
  }
  // The bundle is asked for its executable only after the signature check has passed.
  auto bundle = bundle::Bundle::open(registration->path);
  auto executable = bundle ? bundle->executablePath() : std::nullopt;
  if (!executable) {
    complain("the file-system module at {} names no executable", registration->path.string());
    return tl::unexpected(unavailableStatus);
  }
  return *executable;
}

// What the module sent on the report descriptor.
struct Received {
  // The text is filled in for line only; the other kinds leave it empty.
  enum class Kind { line, closed, overlong, timedOut } kind;
  std::string line;
};

// The first line the module sends, up to the deadline.
Received readReport(int fd, Clock::time_point deadline) {
  std::string text;
  while (true) {
    // Worked out anew in each round from the fixed deadline, so neither an interrupted call nor a
    // report arriving in small pieces extends the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd watch{fd, POLLIN, 0};
    int ready = left > 0 ? ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 60'000))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {Received::Kind::timedOut, {}};
    char buffer[maxMountReportLength];
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means that every write end is closed, as when the module has exited. Read errors
    // end up here too, and a piece without its newline is dropped.
    if (got <= 0) return {Received::Kind::closed, {}};
    text.append(buffer, static_cast<std::size_t>(got));
    // The newline may come in any piece, so the gathered text is searched. One found at or beyond
    // the limit does not count, and the next test then reports the line as overlong.
    if (auto end = text.find('\n'); end != std::string::npos && end < maxMountReportLength)
      return {Received::Kind::line, text.substr(0, end)};
    if (text.size() >= maxMountReportLength) return {Received::Kind::overlong, {}};
  }
}

std::string describe(const process::Termination& termination) {
  if (termination.reason == process::Termination::Reason::uncaughtSignal)
    return fmt::format("was killed by signal {}", termination.status);
  return fmt::format("exited with status {}", termination.status);
}

}  // namespace

// argv[0] is the program's name and is skipped. Options end at "--" or at the first operand, and
// exactly two operands must remain.
tl::expected<MountCommand, std::string> parseMountCommand(const std::vector<std::string>& argv) {
  MountCommand command;
  std::size_t i = 1;
  // Moves the index shared with the loop below, so the argument taken as a value is not read again
  // as an option.
  auto value = [&](const std::string& option) -> tl::expected<std::string, std::string> {
    if (i + 1 >= argv.size()) return tl::unexpected(fmt::format("option {} needs a value", option));
    return argv[++i];
  };
  for (; i < argv.size(); ++i) {
    const auto& argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    // A single "-" is an operand, not an option.
    if (argument.size() < 2 || argument[0] != '-') break;
    // Flags may be grouped (-vF); -t and -o take the rest or the next argument.
    for (std::size_t j = 1; j < argument.size(); ++j) {
      // F is accepted and changes nothing.
      char flag = argument[j];
      if (flag == 'v') {
        command.verbose = true;
      } else if (flag == 'F') {
      } else if (flag == 't' || flag == 'o') {
        std::string text;
        // "-tquarn" takes the rest of its own argument, while "-t quarn" and "-vt quarn" take the
        // next one.
        if (j + 1 < argument.size()) {
          text = argument.substr(j + 1);
        } else {
          auto next = value(std::string("-") + flag);
          if (!next) return tl::unexpected(next.error());
          text = *next;
        }
        if (flag == 't') command.type = text;
        else command.options.push_back(text);
        // The rest of the group was the value, so its letters must not be read as flags.
        break;
      } else {
        return tl::unexpected(fmt::format("unknown option -{}", flag));
      }
    }
  }
  // With an empty argv the index 1 is past the end; std::min keeps the unsigned subtraction from
  // wrapping round to a huge count.
  if (argv.size() - std::min(i, argv.size()) != 2) return tl::unexpected(std::string("expected SPECIAL and MOUNTPOINT"));
  command.special = argv[i];
  command.mountPoint = argv[i + 1];
  if (command.type != "quarn" && command.type != "quarn-local")
    return tl::unexpected(command.type.empty() ? std::string("no file-system type (-t) given")
                                               : fmt::format("the file-system type {} is not handled here",
                                                             command.type));
  if (command.special.empty()) return tl::unexpected(std::string("SPECIAL is empty"));
  if (!command.mountPoint.is_absolute())
    return tl::unexpected(fmt::format("the mount point {} is not an absolute path", command.mountPoint.string()));
  return command;
}

// Returns 0 once the module reports the mount, the module's own status when it reports a failure,
// and 1 when there is no usable report.
int runMount(const MountCommand& command, std::chrono::milliseconds reportTimeout) {
  auto executable = moduleExecutable(command.type);
  if (!executable) return executable.error();

  int pipe[2];
  // Close-on-exec keeps both ends from leaking into the module; it gets only the copy listed in
  // inheritedFds.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    complain("pipe: {}", std::strerror(errno));
    return systemFailureStatus;
  }
  auto reading = system::UniqueFd::adopt(pipe[0]);
  auto writing = system::UniqueFd::adopt(pipe[1]);

  process::LaunchOptions launch;
  launch.executable = executable->string();
  launch.arguments = {"mount", "-t", command.type};
  if (!command.options.empty()) {
    std::string joined;
    // Repeated options become one list: "-o ro -o nosuid" is passed on as "-o ro,nosuid".
    for (const auto& option : command.options) joined += (joined.empty() ? "" : ",") + option;
    launch.arguments.insert(launch.arguments.end(), {"-o", joined});
  }
  launch.arguments.insert(launch.arguments.end(), {"--", command.special, command.mountPoint.string()});
  launch.environment.emplace();
  // Passes on the tool's environment except for a report variable already in it, so that the
  // module finds only the one added below. The "=" belongs to the comparison, so a longer name
  // with the same beginning is kept.
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).rfind(std::string(reportFdVariable) + "=", 0) != 0)
      launch.environment->emplace_back(*entry);
  launch.environment->push_back(fmt::format("{}={}", reportFdVariable, moduleReportFd));
  launch.standardInput = process::Stdio::null();
  launch.inheritedFds = {{writing.get(), moduleReportFd}};
  // The module outlives the tool: signals meant for the tool are not its.
  launch.newProcessGroup = true;

  std::shared_ptr<process::Process> module;
  try {
    module = process::Process::launch(std::move(launch));
  } catch (const process::LaunchError& error) {
    complain("the file-system module {} could not be started: {}", executable->string(), error.what());
    return systemFailureStatus;
  }
  // The tool's own write end has to go before reading starts: while it is open the pipe never
  // reaches its end, and a module that died would be noticed only at the deadline.
  writing.reset();

  auto received = readReport(reading.get(), Clock::now() + reportTimeout);
  // A line that does not parse leaves report empty and is handled below like an overlong one.
  auto report = received.kind == Received::Kind::line ? parseMountReport(received.line) : std::nullopt;
  // Returns without waiting for the module, which goes on running.
  if (report && report->mounted) {
    if (command.verbose)
      std::printf("%s on %s (%s)\n", command.special.c_str(), command.mountPoint.c_str(), command.type.c_str());
    return 0;
  }
  if (report) {
    complain("{} on {} failed: {}", command.special, command.mountPoint.string(), report->reason);
    return report->status;
  }
  // No usable report: the module is of no use, and must not linger.
  if (received.kind != Received::Kind::closed) {
    ::kill(-module->pid(), SIGKILL);
    // The negative pid above addresses the process group made by newProcessGroup, so children of
    // the module that stayed in it are killed too; this signal goes to the module itself.
    module->sendSignal(SIGKILL);
  }
  // Collects the ended process and supplies the text for the messages; after the kill above that
  // is normally "was killed by signal 9".
  auto termination = module->waitBlocking();
  switch (received.kind) {
    case Received::Kind::closed:
      complain("the file-system module ended without a report: it {}", describe(termination));
      break;
    case Received::Kind::timedOut:
      complain("the file-system module did not report within {} ms and {}", reportTimeout.count(),
               describe(termination));
      break;
    // Reached by an overlong report and by a complete line that parseMountReport did not accept.
    default:
      complain("the file-system module sent a malformed report and {}", describe(termination));
  }
  return 1;
}

}  // namespace quarn::mounttool
