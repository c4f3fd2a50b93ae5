#include "platform/system/fatal.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace quarn::system {
namespace {
std::atomic<FatalObserver> gObserver{nullptr};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

std::string fatalErrorText(std::string_view sourceTag, unsigned line, std::string_view message) {
  std::string text;
  text.append(sourceTag).append(":").append(std::to_string(line)).append(": Fatal error");
  if (!message.empty()) text.append(": ").append(message);
  return text;
}

void fatalError(std::string_view sourceTag, unsigned line, std::string_view message) {
  const std::string text = fatalErrorText(sourceTag, line, message);
  if (auto observer = gObserver.load()) observer(text);
  writeAll(STDERR_FILENO, text + "\n");
  std::abort();
}

void setFatalObserver(FatalObserver observer) { gObserver.store(observer); }

}  // namespace quarn::system
