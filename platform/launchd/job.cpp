/*
 * Turns property lists, standing alone or embedded in a helper executable, into checked
 * JobDefinition values. readJobList and readPrivilegedHelper check the file, parse its list and
 * hand it to jobFromPropertyList, which picks the program and checks that too. findInstalledJob
 * looks up one label and throws on a refusal, while installedJobs scans both folders and collects
 * refusals as text.
 */
#include "platform/launchd/job.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/bundle/embedded_property_list.h"
#include "platform/launchd/launchd_error.h"
#include "platform/system/system_paths.h"

namespace quarn::launchd {
namespace {

using bundle::PropertyList;
namespace fs = std::filesystem;

// With no slash and no leading dot, a word joined to a folder names an entry directly inside it:
// "a.b-c" passes, while "..", "a/b" and the empty string do not.
bool isWord(std::string_view text) {
  if (text.empty() || text.size() > 100 || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Being noreturn, it lets callers use a pointer straight after a null check that ends here.
[[noreturn]] void refuse(const fs::path& source, std::string_view why) {
  throw LaunchdError(fmt::format("{}: {}", source.string(), why));
}

// A file that defines or is a job must be the supervisor's own: owned by it
// (or root) and writable by nobody else. Links are not followed.
void checkTrusted(const fs::path& path, const fs::path& source) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) refuse(source, fmt::format("{} cannot be read", path.string()));
  // lstat describes a link itself, so a symbolic link fails here even if its target would pass.
  if (!S_ISREG(info.st_mode)) refuse(source, fmt::format("{} is not a regular file", path.string()));
  if (info.st_uid != 0 && info.st_uid != ::geteuid())
    refuse(source, fmt::format("{} belongs to user {}", path.string(), info.st_uid));
  // Mode 0755 passes; 0775 is refused for its group write bit.
  if (info.st_mode & (S_IWGRP | S_IWOTH)) refuse(source, fmt::format("{} is writable by others", path.string()));
}

// A missing key gives the fallback, but a value that is present and not an integer in range is
// refused rather than replaced by it.
std::chrono::seconds seconds(const PropertyList& list, std::string_view key, std::chrono::seconds fallback,
                             const fs::path& source) {
  const auto* entry = list.find(key);
  if (!entry) return fallback;
  const auto* value = entry->as<std::int64_t>();
  if (!value || *value < 0 || *value > 86400) refuse(source, fmt::format("{} must be 0 to 86400 seconds", key));
  return std::chrono::seconds(*value);
}

fs::path platformProgram(const std::string& path, const fs::path& source) {
  if (path.empty() || path.front() != '/') refuse(source, fmt::format("program \"{}\" is not an absolute path", path));
  return system::rootedPath(path);
}

// A service counts when its value is true or a dictionary: {a: true, b: false, c: {}} gives a and
// c. A disabled entry is skipped before its name is checked.
std::vector<std::string> machServices(const PropertyList& list, const fs::path& source) {
  std::vector<std::string> names;
  const auto* entry = list.find("MachServices");
  if (!entry) return names;
  const auto* services = entry->as<PropertyList::Dictionary>();
  if (!services) refuse(source, "MachServices is not a dictionary");
  for (const auto& [name, value] : *services) {
    const auto* enabled = value.as<bool>();
    if (enabled && !*enabled) continue;
    if (!enabled && !value.as<PropertyList::Dictionary>())
      refuse(source, fmt::format("Mach service {} is neither a boolean nor a dictionary", name));
    if (!isValidServiceName(name)) refuse(source, fmt::format("\"{}\" is no valid Mach-service name", name));
    names.push_back(name);
  }
  return names;  // a map's keys: sorted
}

}  // namespace

bool isValidLabel(std::string_view label) { return isWord(label); }
bool isValidServiceName(std::string_view name) { return isWord(name); }

// The program comes from the helper, else Program, else the first of ProgramArguments, else the
// helper folder under the job's label. For example, ProgramArguments ["/bin/x", "-v"] without
// Program runs /bin/x under the system root with the single argument "-v".
JobDefinition jobFromPropertyList(const PropertyList& list, const fs::path& source,
                                  const std::optional<fs::path>& helper) {
  if (!list.as<PropertyList::Dictionary>()) refuse(source, "the job list is not a dictionary");
  JobDefinition job;
  job.definedBy = source;
  const auto* label = list.string("Label");
  if (!label) refuse(source, "the job list has no Label");
  if (!isValidLabel(*label)) refuse(source, fmt::format("\"{}\" is no valid label", *label));
  job.label = *label;

  std::vector<std::string> argv;
  if (const auto* entry = list.find("ProgramArguments")) {
    const auto* array = entry->as<PropertyList::Array>();
    if (!array) refuse(source, "ProgramArguments is not an array");
    for (const auto& element : *array) {
      const auto* text = element.as<std::string>();
      if (!text) refuse(source, "ProgramArguments holds a value that is not a string");
      argv.push_back(*text);
    }
  }
  // The first element is argv[0] and is dropped even when Program names the executable. An empty
  // list is left out because begin() + 1 would be past its end.
  if (!argv.empty()) job.arguments.assign(argv.begin() + 1, argv.end());
  // An embedded list cannot choose another program: its Program key is not read, and its label
  // must equal the file name, by which findInstalledJob finds helpers.
  if (helper) {
    if (helper->filename() != job.label)
      refuse(source, fmt::format("the helper's label {} is not its file name", job.label));
    job.program = *helper;
  } else if (const auto* program = list.string("Program")) {
    job.program = platformProgram(*program, source);
  } else if (!argv.empty()) {
    job.program = platformProgram(argv.front(), source);
  } else {
    job.program = system::systemPath(system::SystemPath::privilegedHelperTools) / job.label;
  }
  job.machServices = machServices(list, source);

  if (const auto* entry = list.find("EnvironmentVariables")) {
    const auto* variables = entry->as<PropertyList::Dictionary>();
    if (!variables) refuse(source, "EnvironmentVariables is not a dictionary");
    for (const auto& [name, value] : *variables) {
      const auto* text = value.as<std::string>();
      // An environment entry has the form NAME=value, so a name holding '=' would be split in the
      // wrong place.
      if (!text || name.empty() || name.find('=') != std::string::npos)
        refuse(source, fmt::format("environment variable \"{}\" is not a name with a string value", name));
      job.environment.emplace_back(name, *text);
    }
  }
  job.throttleInterval = seconds(list, "ThrottleInterval", job.throttleInterval, source);
  job.exitTimeout = seconds(list, "ExitTimeOut", job.exitTimeout, source);

  // The program may be a different file from the one that defines the job, so it is checked in its
  // own right, with refusals reported under the source.
  checkTrusted(job.program, source);
  if (::access(job.program.c_str(), X_OK) != 0)
    refuse(source, fmt::format("program {} is not executable", job.program.string()));
  return job;
}

JobDefinition readJobList(const fs::path& path) {
  checkTrusted(path, path);
  PropertyList list;
  try {
    list = bundle::readPropertyList(path);
  } catch (const bundle::PropertyListError& error) {
    // Becomes a LaunchdError, so that installedJobs can record a malformed list and carry on with
    // the next file.
    refuse(path, error.what());
  }
  return jobFromPropertyList(list, path);
}

JobDefinition readPrivilegedHelper(const fs::path& executable) {
  checkTrusted(executable, executable);
  std::optional<PropertyList> list;
  try {
    list = bundle::embeddedPropertyList(executable, bundle::launchdPlistSection);
  } catch (const bundle::PropertyListError& error) {
    refuse(executable, error.what());
  }
  // An empty optional means there is no embedded list; one that cannot be read throws above.
  if (!list) refuse(executable, "the helper carries no job list");
  return jobFromPropertyList(*list, executable, executable);
}

JobDefinition findInstalledJob(const std::string& label) {
  // The label becomes part of two paths below, so it is checked first.
  if (!isValidLabel(label)) throw LaunchdError(fmt::format("\"{}\" is no valid label", label));
  auto list = system::systemPath(system::SystemPath::launchDaemons) / (label + ".plist");
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as a job list and is
  // refused by readJobList instead of falling through to the helper. A refused list throws, and
  // the helper is not tried.
  if (fs::exists(fs::symlink_status(list, error))) {
    auto job = readJobList(list);
    if (job.label != label) refuse(list, fmt::format("it defines {}, not {}", job.label, label));
    return job;
  }
  auto helper = system::systemPath(system::SystemPath::privilegedHelperTools) / label;
  if (fs::exists(fs::symlink_status(helper, error))) return readPrivilegedHelper(helper);
  throw LaunchdError(fmt::format("no job {} is installed", label));
}

InstalledJobs installedJobs() {
  InstalledJobs found;
  auto add = [&](const fs::path& path, auto read) {
    try {
      auto job = read(path);
      // A list for label x without a program runs the helper x; when that helper is read later,
      // label and program both match and it is dropped silently. If the list runs some other
      // program, the helper is reported as a refusal.
      auto same = std::find_if(found.jobs.begin(), found.jobs.end(),
                               [&](const JobDefinition& other) { return other.label == job.label; });
      if (same != found.jobs.end()) {
        // The helper that a job list runs is that job, not a second one.
        if (same->program == job.program) return;
        found.refusals.push_back(fmt::format("{}: job {} is already defined by {}", path.string(), job.label,
                                             same->definedBy.string()));
        return;
      }
      found.jobs.push_back(std::move(job));
    } catch (const LaunchdError& error) {
      found.refusals.push_back(error.what());
    }
  };
  // Directory order is unspecified; sorting makes results repeatable and decides which of two
  // lists with the same label is kept. A folder that cannot be opened gives no entries.
  auto sortedEntries = [](const fs::path& folder) {
    std::vector<fs::path> paths;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      paths.push_back(it->path());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // Job lists must be added before helpers, because add keeps the first job of a label.
  for (const auto& path : sortedEntries(system::systemPath(system::SystemPath::launchDaemons)))
    if (path.extension() == ".plist") add(path, readJobList);
  for (const auto& path : sortedEntries(system::systemPath(system::SystemPath::privilegedHelperTools)))
    add(path, readPrivilegedHelper);
  return found;
}

}  // namespace quarn::launchd
