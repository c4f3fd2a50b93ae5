// pluginkit: the plug-in registry of the system root, as a command.
//
//   pluginkit -a [-v] PATH...            register module bundles (enabled)
//   pluginkit -r [-v] PATH...            remove the registrations at PATH
//   pluginkit -m [-v] [-D] [-i ID]       list registrations, one a line:
//       "+    ID(VERSION)" ("-" when disabled), with -v a tab and the path;
//       without -D only the first registration of each identifier
//   pluginkit -e use|ignore -i ID        enable or disable every registration of ID
//
// Exit status 0 on success, 1 when an operation failed, 64 for a usage error.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/bundle/bundle.h"
#include "platform/tools/pluginkit/plugin_registry.h"

namespace {

using namespace quarn;
using pluginkit::Registration;

constexpr int usageStatus = 64;

int usage() {
  std::fputs(
      "usage: pluginkit -a [-v] PATH...\n"
      "       pluginkit -r [-v] PATH...\n"
      "       pluginkit -m [-v] [-D] [-i IDENTIFIER]\n"
      "       pluginkit -e use|ignore -i IDENTIFIER\n",
      stderr);
  return usageStatus;
}

// Registered paths are absolute and lexically normal, and hold no tab or line
// break, which would break the one-line-per-registration listing.
std::optional<std::filesystem::path> registrablePath(const std::string& argument) {
  if (argument.empty() || argument.find_first_of("\t\n\r") != std::string::npos) return std::nullopt;
  auto path = std::filesystem::absolute(argument).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  return path;
}

int add(const std::vector<std::string>& arguments, bool verbose) {
  std::vector<Registration> added;
  for (const auto& argument : arguments) {
    auto path = registrablePath(argument);
    if (!path) {
      std::fprintf(stderr, "pluginkit: %s: not a usable path\n", argument.c_str());
      return 1;
    }
    auto bundle = bundle::Bundle::open(*path);
    auto identifier = bundle ? bundle->identifier() : std::nullopt;
    if (!identifier || identifier->empty()) {
      std::fprintf(stderr, "pluginkit: %s: not a bundle with an identifier\n", path->c_str());
      return 1;
    }
    std::string version;
    if (auto* value = bundle->infoDictionary().string("CFBundleVersion")) version = *value;
    added.push_back({*identifier, version, *path, true});
  }
  // What is registered already is left alone without taking the registry's
  // lock: a user's installation then passes on a registry that only the
  // administrator may change.
  const auto registered = pluginkit::readRegistry();
  const bool allRegistered = std::all_of(added.begin(), added.end(), [&](const Registration& registration) {
    return std::find(registered.begin(), registered.end(), registration) != registered.end();
  });
  if (!allRegistered) {
    pluginkit::updateRegistry([&](std::vector<Registration>& registrations) {
      for (const auto& registration : added) {
        auto same = std::find_if(registrations.begin(), registrations.end(),
                                 [&](const Registration& r) { return r.path == registration.path; });
        if (same != registrations.end()) *same = registration;
        else registrations.push_back(registration);
      }
    });
  }
  if (verbose) {
    for (const auto& registration : added) std::printf("%s: added %s\n", registration.path.c_str(), registration.identifier.c_str());
  }
  return 0;
}

int remove(const std::vector<std::string>& arguments, bool verbose) {
  std::vector<std::filesystem::path> paths;
  for (const auto& argument : arguments) {
    auto path = registrablePath(argument);
    if (!path) {
      std::fprintf(stderr, "pluginkit: %s: not a usable path\n", argument.c_str());
      return 1;
    }
    paths.push_back(*path);
  }
  std::vector<std::filesystem::path> missing;
  pluginkit::updateRegistry([&](std::vector<Registration>& registrations) {
    for (const auto& path : paths) {
      auto before = registrations.size();
      std::erase_if(registrations, [&](const Registration& r) { return r.path == path; });
      if (registrations.size() == before) missing.push_back(path);
    }
  });
  for (const auto& path : missing) std::fprintf(stderr, "pluginkit: %s: not registered\n", path.c_str());
  if (verbose) {
    for (const auto& path : paths) {
      if (std::find(missing.begin(), missing.end(), path) == missing.end()) std::printf("%s: removed\n", path.c_str());
    }
  }
  return missing.empty() ? 0 : 1;
}

int match(const std::optional<std::string>& identifier, bool verbose, bool duplicates) {
  std::set<std::string> shown;
  for (const auto& registration : pluginkit::readRegistry()) {
    if (identifier && registration.identifier != *identifier) continue;
    if (!duplicates && !shown.insert(registration.identifier).second) continue;
    std::string line = fmt::format("{}    {}({})", registration.enabled ? '+' : '-', registration.identifier,
                                   registration.version);
    if (verbose) line += "\t" + registration.path.string();
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int election(const std::string& choice, const std::optional<std::string>& identifier) {
  if (!identifier || (choice != "use" && choice != "ignore")) return usage();
  bool found = false;
  pluginkit::updateRegistry([&](std::vector<Registration>& registrations) {
    for (auto& registration : registrations) {
      if (registration.identifier != *identifier) continue;
      registration.enabled = choice == "use";
      found = true;
    }
  });
  if (!found) std::fprintf(stderr, "pluginkit: %s: not registered\n", identifier->c_str());
  return found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  char mode = 0;
  bool verbose = false;
  bool duplicates = false;
  std::optional<std::string> identifier;
  std::string choice;
  int option;
  while ((option = ::getopt(argc, argv, "armvDe:i:")) != -1) {
    switch (option) {
      case 'a':
      case 'r':
      case 'm':
      case 'e':
        if (mode != 0 && mode != option) return usage();
        mode = static_cast<char>(option);
        if (option == 'e') choice = optarg;
        break;
      case 'v': verbose = true; break;
      case 'D': duplicates = true; break;
      case 'i': identifier = optarg; break;
      default: return usage();
    }
  }
  std::vector<std::string> operands(argv + optind, argv + argc);
  try {
    switch (mode) {
      case 'a': return operands.empty() ? usage() : add(operands, verbose);
      case 'r': return operands.empty() ? usage() : remove(operands, verbose);
      case 'm': return operands.empty() ? match(identifier, verbose, duplicates) : usage();
      case 'e': return operands.empty() ? election(choice, identifier) : usage();
      default: return usage();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pluginkit: %s\n", error.what());
    return 1;
  }
}
