/*
 * Ends the process on a programming error: the text is built once, handed to the observer, written
 * to standard error, and then the process aborts.
 */
#include "platform/system/fatal.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include "platform/system/fd_io.h"

namespace quarn::system {
namespace {
// Atomic because any thread may fail while another installs the observer; null means there is
// none.
std::atomic<FatalObserver> gObserver{nullptr};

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
  writeAll(STDERR_FILENO, text + "\n");  // nothing more can be done when it fails
  std::abort();
}

// Replaces the earlier observer, as there is one slot.
void setFatalObserver(FatalObserver observer) { gObserver.store(observer); }

}  // namespace quarn::system
