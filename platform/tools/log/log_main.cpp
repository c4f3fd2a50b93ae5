// log: shows or follows the unified log store of the system root.
//
//   log show   [--debug] [--info] [--predicate TEXT] [--color always|none|auto]
//   log stream [--debug] [--info] [--predicate TEXT] [--color always|none|auto]
//
// show prints the stored records and exits 0; stream prints the records
// written from its start on, as they are written, until a signal ends it.
// Without --info and --debug only default, error and fault records show.
// Someone who may not read the store (root and the group "admin" may) is
// told how to get access, with exit status 77.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/log/log_store.h"
#include "platform/system/administrators.h"
#include "platform/system/fd_io.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/tools/log/log_view.h"

namespace {

using namespace quarn;

bool colorFor(const std::string& choice) {
  if (choice == "always") return true;
  if (choice == "none") return false;
  const char* term = std::getenv("TERM");
  return ::isatty(1) == 1 && !(term && std::string(term) == "dumb") && !std::getenv("NO_COLOR");
}

void print(const log::Record& record, const logtool::Filter& filter, bool color) {
  if (!filter.matches(record)) return;
  if (!system::writeAll(1, logtool::formatRecord(record, color))) std::exit(1);  // the reader went away
}

// The store is root's and the group "admin"'s alone: anybody else is told
// how to be let in, rather than shown nothing.
[[noreturn]] void refused(const std::filesystem::path& store) {
  std::fprintf(stderr,
               "log: the log store %s can be read only by root and the members of the group \"admin\": to see it, "
               "%s.\n",
               store.c_str(), system::becomeAdministratorHint);
  std::exit(77);
}

void checkReadable(const std::filesystem::path& store) {
  if (::access(store.c_str(), R_OK) != 0 && errno == EACCES) refused(store);
}

int show(const logtool::Filter& filter, bool color) {
  const auto store = system::systemPath(system::SystemPath::logStore);
  // The older records first: those of the store that grew full.
  for (const auto& file : {log::rotatedStore(store), store}) {
    checkReadable(file);
    for (const auto& record : log::readStore(file)) print(record, filter, color);
  }
  return 0;
}

// Follows the store by its folder's change events (the store may not exist
// yet, and a store that was replaced or cut is read again from its start).
[[noreturn]] void stream(const logtool::Filter& filter, bool color) {
  const auto store = system::systemPath(system::SystemPath::logStore);
  std::filesystem::create_directories(store.parent_path());
  system::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  if (!watch || ::inotify_add_watch(watch.get(), store.parent_path().c_str(),
                                    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    std::perror("log: watching the log store");
    std::exit(1);
  }
  system::UniqueFd file;
  ino_t inode = 0;
  off_t offset = 0;
  std::string pending;
  bool first = true;
  for (;;) {
    struct stat status {};
    if (::stat(store.c_str(), &status) == 0 && (!file || status.st_ino != inode || status.st_size < offset)) {
      file.reset(::open(store.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file && errno == EACCES) refused(store);
      inode = status.st_ino;
      // Records already stored when the stream starts are not shown.
      offset = first ? status.st_size : 0;
      pending.clear();
    }
    first = false;
    if (file) {
      char buffer[65536];
      for (;;) {
        auto n = ::pread(file.get(), buffer, sizeof buffer, offset);
        if (n <= 0) break;
        offset += n;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        if (auto record = log::decodeRecord(std::string_view(pending).substr(start, end - start))) {
          print(*record, filter, color);
        }
        start = end + 1;
      }
      pending.erase(0, start);
    }
    pollfd events{watch.get(), POLLIN, 0};
    if (::poll(&events, 1, 1000) > 0) {
      char drain[4096];
      [[maybe_unused]] auto n = ::read(watch.get(), drain, sizeof drain);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows or follows the unified log", "log"};
  app.require_subcommand(1);
  logtool::Filter filter;
  std::string predicate;
  std::string color = "auto";
  auto* showCommand = app.add_subcommand("show", "Show the stored log records");
  auto* streamCommand = app.add_subcommand("stream", "Show log records as they are written");
  for (auto* command : {showCommand, streamCommand}) {
    command->add_flag("--debug", filter.debug, "Include debug records");
    command->add_flag("--info", filter.info, "Include info records");
    command->add_option("--predicate", predicate, "Filter, e.g. subsystem in { 'kx.quarn' }");
    command->add_option("--color", color, "Colour the output")->check(CLI::IsMember({"always", "none", "auto"}));
  }
  CLI11_PARSE(app, argc, argv);
  if (!predicate.empty()) {
    auto parsed = logtool::parsePredicate(predicate);
    if (!parsed) {
      std::fprintf(stderr, "log: cannot use the predicate \"%s\": %s\n", predicate.c_str(), parsed.error().c_str());
      return 64;
    }
    filter.predicate = *parsed;
  }
  if (showCommand->parsed()) return show(filter, colorFor(color));
  stream(filter, colorFor(color));
}
