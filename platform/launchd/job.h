#pragma once
// Job definitions of the system root, as the supervisor (quarn-launchd) runs
// them:
//  - a job list Library/LaunchDaemons/<label>.plist (keys Label, Program or
//    ProgramArguments, MachServices, EnvironmentVariables, ThrottleInterval,
//    ExitTimeOut; a list without a program runs the privileged helper of its
//    label), and
//  - a privileged helper Library/PrivilegedHelperTools/<label>: an executable
//    that carries its job list in its "__launchd_plist" section.
// Program paths are paths of the platform and resolve under the system root.
//
// Jobs run as the supervisor's user (root), so whatever defines one must be
// as trusted as the supervisor: job lists, helpers and programs owned by
// another user, or writable by group or others, are refused.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bundle/property_list.h"

namespace quarn::launchd {

struct JobDefinition {
  std::string label;
  std::filesystem::path program;           // under the system root
  std::vector<std::string> arguments;      // argv[1...]
  std::vector<std::string> machServices;   // sockets under var/run/quarn, sorted
  std::vector<std::pair<std::string, std::string>> environment;
  // A job that ends sooner than this after its start is started again no
  // sooner than this after that start (a crashing job cannot spin).
  std::chrono::seconds throttleInterval{10};
  // How long a job may take to end after SIGTERM before it gets SIGKILL.
  std::chrono::seconds exitTimeout{5};
  std::filesystem::path definedBy;         // the job list or the helper

  bool operator==(const JobDefinition&) const = default;
};

// Labels name files, Mach-service names name sockets and travel in
// "name=fd,..." lists: both are words of letters, digits, '.', '-' and '_'
// that do not start with '.', at most 100 characters.
bool isValidLabel(std::string_view label);
bool isValidServiceName(std::string_view name);

// The job a property list defines. `helper`, for the list embedded in a
// privileged helper, is that executable: it is the job's program. Throws
// LaunchdError naming `source` and the fault.
JobDefinition jobFromPropertyList(const bundle::PropertyList& list, const std::filesystem::path& source,
                                  const std::optional<std::filesystem::path>& helper = std::nullopt);

// Reads and checks one job list, or one privileged helper. Throws LaunchdError.
JobDefinition readJobList(const std::filesystem::path& path);
JobDefinition readPrivilegedHelper(const std::filesystem::path& executable);

// The job with this label as installed in the system root: its job list, else
// its privileged helper. Throws LaunchdError when neither exists or it is refused.
JobDefinition findInstalledJob(const std::string& label);

struct InstalledJobs {
  std::vector<JobDefinition> jobs;
  std::vector<std::string> refusals;  // one line per refused definition
};
// Every job of the system root; a label defined by a job list and by a
// privileged helper is the job list's.
InstalledJobs installedJobs();

}  // namespace quarn::launchd
