#pragma once
// Programming errors stop the process here. The source tag and line are the
// fixed identity of the failing check (for example "QNFoundation/AsyncFuture"
// and 42), not the C++ file and line, so that they stay stable across edits.

#include <string>
#include <string_view>

namespace quarn::system {

// Writes "<tag>:<line>: Fatal error" (": <message>" when there is one) to
// standard error and to the log, then aborts.
[[noreturn]] void fatalError(std::string_view sourceTag, unsigned line, std::string_view message = {});

// The text fatalError writes, without the newline.
std::string fatalErrorText(std::string_view sourceTag, unsigned line, std::string_view message);

// A hook that sees the text before the process aborts (the logger installs one).
using FatalObserver = void (*)(std::string_view text);
void setFatalObserver(FatalObserver observer);

}  // namespace quarn::system
