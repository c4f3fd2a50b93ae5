#include "platform/log/log_store.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/system/administrators.h"
#include "platform/system/system_paths.h"

namespace quarn::log {
namespace {

std::string timestampText(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return fmt::format("{}.{:06}+0000", text, micros % 1'000'000);
}

std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& text) {
  std::tm utc{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &utc);
  if (rest == nullptr || *rest != '.') return std::nullopt;
  long micros = std::strtol(rest + 1, nullptr, 10);
  auto seconds = timegm(&utc);
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

std::optional<Level> levelFromName(std::string_view name) {
  for (Level level : {Level::debug, Level::info, Level::defaultLevel, Level::error, Level::fault}) {
    if (levelName(level) == name) return level;
  }
  return std::nullopt;
}

// One open descriptor per store path; reopened when tests move the root.
struct StoreFile {
  std::mutex mutex;
  std::filesystem::path path;
  int fd = -1;
  bool warned = false;
};

StoreFile& storeFile() {
  static StoreFile* file = new StoreFile;  // never destroyed: logging runs during exit
  return *file;
}

// Makes the store's folders below the system root, one at a time, but never
// the root itself: a process that outlives the root it was started with (a
// test's child that logs its end after the test removed its root) must not
// bring that root back.
void makeFoldersBelowRoot(const std::filesystem::path& folder) {
  const auto root = system::systemRoot();
  std::filesystem::path made = root;
  for (const auto& part : folder.lexically_relative(root)) {
    if (part == "..") return;  // not below the root: the open reports it
    made /= part;
    if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) return;
  }
}

// Root's store is for root and the group "admin" alone; a store of the
// user's own (a system root of theirs) is theirs.
void restrictReaders(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) return;
  if (::geteuid() == 0) {
    const gid_t group = system::administratorGroup().value_or(0);
    if (status.st_gid != group) (void)!::fchown(fd, static_cast<uid_t>(-1), group);
  }
  if ((status.st_mode & 07777) != storeMode) (void)!::fchmod(fd, storeMode);
}

// Makes the full store at `path`, open as `fd`, the older one. Every writer
// finds its file full; only the first to lock it renames it, and only while
// the path still names it.
void rotate(int fd, const struct stat& full, const std::filesystem::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // another writer rotates it
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && named.st_dev == full.st_dev && named.st_ino == full.st_ino) {
    (void)!::rename(path.c_str(), rotatedStore(path).c_str());
  }
  ::flock(fd, LOCK_UN);
}

}  // namespace

std::string encodeRecord(const Record& record) {
  nlohmann::json json = {
      {"timestamp", timestampText(record.time)},
      {"level", levelName(record.level)},
      {"subsystem", record.subsystem},
      {"category", record.category},
      {"process", record.process},
      {"pid", record.pid},
      {"thread", record.thread},
      {"message", record.message},
  };
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Record> decodeRecord(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  try {
    Record record;
    auto time = parseTimestamp(json.at("timestamp").get<std::string>());
    auto level = levelFromName(json.at("level").get<std::string>());
    if (!time || !level) return std::nullopt;
    record.time = *time;
    record.level = *level;
    record.subsystem = json.at("subsystem").get<std::string>();
    record.category = json.at("category").get<std::string>();
    record.process = json.value("process", "");
    record.pid = json.value("pid", std::int64_t(0));
    record.thread = json.value("thread", std::int64_t(0));
    record.message = json.at("message").get<std::string>();
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a field of the wrong type: not one of our records
  }
}

void appendToStore(const Record& record) {
  std::string line = encodeRecord(record) + "\n";
  auto& file = storeFile();
  std::lock_guard lock(file.mutex);
  auto path = system::systemPath(system::SystemPath::logStore);
  if (path != file.path || file.fd < 0) {
    if (file.fd >= 0) ::close(file.fd);
    file.path = path;
    makeFoldersBelowRoot(path.parent_path());
    file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, storeMode);
    if (file.fd >= 0) restrictReaders(file.fd);
    if (file.fd < 0) {
      if (!file.warned) {
        file.warned = true;
        std::string warning = fmt::format(
            "log: cannot open the log store {}: {}; records go to standard error only. Set QUARN_SYSTEM_ROOT to a "
            "writable folder.\n",
            path.string(), std::strerror(errno));
        (void)!::write(STDERR_FILENO, warning.data(), warning.size());
      }
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return;
    }
  }
  // One write per record keeps records whole among concurrent appenders.
  ssize_t written = ::write(file.fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size()) && !file.warned) {
    file.warned = true;
    std::string warning = fmt::format("log: short write to the log store {}: {}\n", path.string(), std::strerror(errno));
    (void)!::write(STDERR_FILENO, warning.data(), warning.size());
  }
  struct stat now {};
  if (::fstat(file.fd, &now) == 0 && now.st_size > maximumStoreSize) {
    rotate(file.fd, now, path);
    ::close(file.fd);
    file.fd = -1;  // the next record opens the store the path names now
  }
}

std::filesystem::path rotatedStore(const std::filesystem::path& store) { return store.string() + ".1"; }

std::vector<Record> readStore(const std::filesystem::path& file) {
  std::vector<Record> records;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline yet: the writer is still at it
    if (auto record = decodeRecord(line)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace quarn::log
