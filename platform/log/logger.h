#pragma once
// Unified logging: Logger(subsystem, category) with the levels debug, info,
// default, error and fault. Records go to every installed sink: the unified
// log store under the system root (one JSON object a line) unless a test
// capture replaces it, and standard error for loggers that echo there.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log_format.h"

namespace quarn::log {

enum class Level { debug, info, defaultLevel, error, fault };
std::string_view levelName(Level level);  // "Debug", "Info", "Default", "Error", "Fault"

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::defaultLevel;
  std::string subsystem;
  std::string category;
  std::string message;
  std::int64_t pid = 0;
  std::int64_t thread = 0;
  std::string process;
};

class Sink {
public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Sinks in addition to (or, with replaceStore, instead of) the store.
void addSink(std::shared_ptr<Sink> sink, bool replaceStore = false);
void removeSink(const std::shared_ptr<Sink>& sink);
void dispatch(const Record& record);

class Logger {
public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Also write each record's message to standard error, after `prefix`.
  Logger& echoToStandardError(std::string prefix = {});

  template <class... A> void debug(std::string_view fmt, const A&... a) const { emit(Level::debug, fmt, a...); }
  template <class... A> void info(std::string_view fmt, const A&... a) const { emit(Level::info, fmt, a...); }
  template <class... A> void notice(std::string_view fmt, const A&... a) const { emit(Level::defaultLevel, fmt, a...); }
  template <class... A> void error(std::string_view fmt, const A&... a) const { emit(Level::error, fmt, a...); }
  template <class... A> void fault(std::string_view fmt, const A&... a) const { emit(Level::fault, fmt, a...); }
  template <class... A> void log(Level level, std::string_view fmt, const A&... a) const { emit(level, fmt, a...); }

  void write(Level level, std::string message) const;

private:
  template <class... A>
  void emit(Level level, std::string_view fmt, const A&... a) const {
    write(level, format(fmt, a...));
  }

  std::string subsystem_;
  std::string category_;
  bool echo_ = false;
  std::string echoPrefix_;
};

// Collects every record while alive; by default the store sees nothing.
class CaptureSink : public Sink, public std::enable_shared_from_this<CaptureSink> {
public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;  // in order
  bool contains(std::string_view message) const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

class ScopedCapture {
public:
  explicit ScopedCapture(bool replaceStore = true);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& operator*() const { return *sink_; }
  CaptureSink* operator->() const { return sink_.get(); }

private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quarn::log
