#pragma once
// Telling the running supervisor (quarn-launchd) of the system root to load a
// job that was installed or replaced, as the privileged-helper installation
// does after it put a helper and its job list in place.
//
// Protocol, on the Unix stream socket SystemPath::launchdControlSocket: the
// client sends one line "load <label>\n"; the supervisor answers one line,
// "loaded\n" once the job's services are bound under its new definition (a
// running instance of a replaced job has ended first, so the next connection
// starts the new program), or "failed <reason>\n". One request a connection.
// Only root and the supervisor's own user may ask; every other peer is
// answered "failed not permitted" before anything it sent is read.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::launchd {

inline constexpr std::size_t maxControlLineLength = 256;

// Loads or reloads `label`; returns when the supervisor has. Throws
// LaunchdError with the supervisor's reason, or naming the call that failed
// when no supervisor answers within `timeout`.
void requestJobLoad(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The label of a well-formed request line (without its line feed).
std::optional<std::string> parseLoadRequest(std::string_view line);

}  // namespace quarn::launchd
