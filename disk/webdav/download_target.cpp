/*
 * Writes a download to a local file and dates it. Each step checks the stream and hands a failure
 * to noteFailure; after the first one, write does nothing until open resets it. The date belongs
 * after close, since bytes flushed later would change the modification time again.
 */
#include "disk/webdav/download_target.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quarn::disk {

bool DownloadTarget::open(const std::string& path, bool append) {
  if (file_.is_open()) file_.close();
  path_ = path;
  failure_.reset();
  file_.clear();
  // errno is cleared before each stream operation so that a code left by an earlier call is not
  // reported as the cause.
  errno = 0;
  file_.open(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!file_.is_open()) noteFailure("opening");
  return file_.is_open();
}

void DownloadTarget::write(const char* bytes, std::size_t length) {
  if (!file_.is_open() || failure_) return;
  errno = 0;
  file_.write(bytes, static_cast<std::streamsize>(length));
  if (!file_) noteFailure("writing");
}

void DownloadTarget::close() {
  if (!file_.is_open()) return;
  errno = 0;
  file_.close();
  if (file_.fail()) noteFailure("closing");
}

void DownloadTarget::noteFailure(const char* action) {
  if (failure_) return;
  int code = errno;
  failure_ = fmt::format("{} {} failed: {}", action, path_, code ? std::strerror(code) : "unknown cause");
}

void takeLastModified(const std::string& path, const HeaderFields& answerFields) {
  auto modified = TDCommonUtils::getObjectFromDictionaryIgnoreCase(answerFields, "Last-Modified");
  auto date = modified ? TDCommonUtils::parseLastmodifiedDate(*modified) : std::nullopt;
  if (!date) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

}  // namespace quarn::disk
