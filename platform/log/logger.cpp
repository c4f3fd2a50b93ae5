/*
 * Stamps each logger's message with time, level, names, pid and thread, and hands the record to
 * the installed sinks and the store. Logger::write builds the record and calls dispatch, which
 * reads the one mutex-guarded sink table that addSink and removeSink change. ScopedCapture puts a
 * CaptureSink in that table for its own lifetime. The first Logger constructed also registers
 * logFatal as the fatal observer.
 */
#include "platform/log/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/log/log_store.h"
#include "platform/system/fatal.h"

namespace quarn::log {
namespace {

struct SinkTable {
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<Sink>, bool>> sinks;  // sink, replaces store
};

SinkTable& sinkTable() {
  static SinkTable* table = new SinkTable;  // never destroyed: loggers run during exit
  return *table;
}

// Never destroyed: detached threads may still log while the process exits.
const std::string& processName() {
  static const std::string* name = [] {
    char buffer[4096];
    // readlink adds no terminating zero, so the string below takes its length from n.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return new std::string("unknown");
    std::string path(buffer, static_cast<size_t>(n));
    return new std::string(path.substr(path.rfind('/') + 1));
  }();
  return *name;
}

// Passing the text as an argument keeps a percent sign in it from being read as a conversion.
void logFatal(std::string_view text) {
  Logger("kx.quarn", "fatal").fault("%s", text);
}

void writeStandardError(const std::string& text) {
  std::string line = text + "\n";
  std::string_view rest = line;
  // A write may take only part of the line, so the rest is tried again; an error other than EINTR
  // drops it.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "Debug";
    case Level::info: return "Info";
    case Level::defaultLevel: return "Default";
    case Level::error: return "Error";
    case Level::fault: return "Fault";
  }
  return "Default";
}

void addSink(std::shared_ptr<Sink> sink, bool replaceStore) {
  auto& table = sinkTable();
  std::lock_guard lock(table.mutex);
  table.sinks.emplace_back(std::move(sink), replaceStore);
}

// Drops every entry for this sink, yet a dispatch that has already copied the table may still
// write to it afterwards.
void removeSink(const std::shared_ptr<Sink>& sink) {
  auto& table = sinkTable();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.sinks, [&](const auto& entry) { return entry.first == sink; });
}

void dispatch(const Record& record) {
  auto& table = sinkTable();
  std::vector<std::shared_ptr<Sink>> sinks;
  bool toStore = true;
  {
    // Sinks are copied under the lock and called after it is released, so a sink may itself log or
    // change the table without deadlock, and the shared pointers keep it alive meanwhile.
    std::lock_guard lock(table.mutex);
    for (auto& [sink, replaces] : table.sinks) {
      sinks.push_back(sink);
      // One replacing sink is enough to keep the record from the store, whatever the others say.
      if (replaces) toStore = false;
    }
  }
  for (auto& sink : sinks) sink->write(record);
  if (toStore) appendToStore(record);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {
  static std::once_flag once;
  std::call_once(once, [] { system::setFatalObserver(&logFatal); });
}

// write() reads these fields without a lock, so call this before other threads share the logger.
Logger& Logger::echoToStandardError(std::string prefix) {
  echo_ = true;
  echoPrefix_ = std::move(prefix);
  return *this;
}

void Logger::write(Level level, std::string message) const {
  // The echo comes before dispatch and ignores the sink table, so a capture doesn't silence it.
  if (echo_) writeStandardError(echoPrefix_ + message);
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.subsystem = subsystem_;
  record.category = category_;
  record.message = std::move(message);
  record.pid = ::getpid();
  record.thread = static_cast<std::int64_t>(::syscall(SYS_gettid));
  record.process = processName();
  dispatch(record);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& record : records_) out.push_back(record.message);
  return out;
}

// Matches a whole message, not a part of one.
bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(bool replaceStore) : sink_(std::make_shared<CaptureSink>()) {
  addSink(sink_, replaceStore);
}

ScopedCapture::~ScopedCapture() { removeSink(sink_); }

}  // namespace quarn::log
