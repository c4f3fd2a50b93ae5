#include "disk/app/log_redactor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/system/fd_io.h"

namespace quarn::disk {
namespace {

constexpr std::size_t kMaxLine = 16 * 1024;

}  // namespace

std::string redactLogLine(std::string line, const std::set<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 3) continue;  // too short to tell from ordinary text
    std::size_t at = 0;
    while ((at = line.find(secret, at)) != std::string::npos) {
      line.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  // scheme://user:password@host -> scheme://host; ...?query -> ...?***
  // Never destroyed: pool tasks log during exit.
  static const std::regex& userInfo = *new std::regex(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@]*@)");
  static const std::regex& query = *new std::regex(R"(([A-Za-z][A-Za-z0-9+.-]*://[^\s?#]*)\?[^\s#"']*)");
  line = std::regex_replace(line, userInfo, "$1");
  line = std::regex_replace(line, query, "$1?***");
  return line;
}

namespace {

struct Pump {
  std::mutex mutex;
  int out = -1;
  int readEnd = -1;
  std::set<std::string> secrets;
  std::thread thread;
  std::condition_variable ended;
  bool done = false;

  void run() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(readEnd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos || pending.size() >= kMaxLine) {
        std::string line = end == std::string::npos ? pending.substr(0, kMaxLine) : pending.substr(0, end);
        pending.erase(0, end == std::string::npos ? kMaxLine : end + 1);
        write(line);
      }
    }
    if (!pending.empty()) write(pending);
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
  void write(const std::string& line) {
    std::lock_guard lock(mutex);
    system::writeAll(out, redactLogLine(line, secrets) + "\n");
  }
};

std::mutex pumpMutex;
Pump* pump = nullptr;  // lives as long as the process

}  // namespace

void LogRedactor::install(int fd) {
  std::lock_guard lock(pumpMutex);
  if (pump) {
    std::lock_guard outLock(pump->mutex);
    if (pump->out >= 0) ::close(pump->out);
    pump->out = fd;
    return;
  }
  int data[2];
  if (::pipe2(data, O_CLOEXEC) != 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return;
  }
  pump = new Pump;
  pump->out = fd;
  pump->readEnd = data[0];
  ::dup2(data[1], STDERR_FILENO);
  ::close(data[1]);
  pump->thread = std::thread([p = pump] { p->run(); });
}

void LogRedactor::addSecret(const std::string& secret) {
  std::lock_guard lock(pumpMutex);
  if (!pump) return;
  std::lock_guard outLock(pump->mutex);
  pump->secrets.insert(secret);
}

void LogRedactor::writeLine(const std::string& line) {
  std::lock_guard lock(pumpMutex);
  if (pump)
    pump->write(line);
  else
    system::writeAll(STDERR_FILENO, line + "\n");
}

void LogRedactor::finish() {
  std::lock_guard lock(pumpMutex);
  if (!pump || !pump->thread.joinable()) return;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  // A child that inherited standard error keeps the pipe open: the wait is
  // bounded, and what that child writes later is lost.
  std::unique_lock outLock(pump->mutex);
  if (pump->ended.wait_for(outLock, std::chrono::seconds(2), [] { return pump->done; })) {
    outLock.unlock();
    pump->thread.join();
  } else {
    outLock.unlock();
    pump->thread.detach();
  }
}

}  // namespace quarn::disk
