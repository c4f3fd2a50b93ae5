#pragma once
// The installer and logger catalogues: "install" of the installer service,
// "log/start" and the one-way "log/stop" of the logger service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "xpc/xpc_codable_wrapper.h"
#include "xpc/xpc_method.h"
#include "xpc/xpc_option_set.h"

namespace quarn::qnxpc {

namespace XPCMethod::Install {
struct Components : OptionSet<Components> {
  using OptionSet::OptionSet;
  static constexpr Components privilegedHelpers() { return Components(1); }
  static constexpr Components fileSystemExtensions() { return Components(2); }
};
struct Input {
  Components components;
  bool force = false;  // install even where the component looks up to date
  QN_CODABLE(Input, components, force)
  friend bool operator==(const Input&, const Input&) = default;
};
// The identifiers of the components that could not be installed, in order.
struct installingComponentsFailed {
  std::vector<std::string> identifiers;
  QN_CODABLE(installingComponentsFailed, identifiers)
  friend bool operator==(const installingComponentsFailed&, const installingComponentsFailed&) = default;
};
using Failure = std::variant<installingComponentsFailed>;
const Descriptor<Input, void, Failure>& descriptor();
}  // namespace XPCMethod::Install

namespace XPCMethod::StartLog {
enum class Mode { show, stream };
QN_CODABLE_STRING_ENUM(Mode, show, stream)
// Nothing for any text but "show" and "stream".
std::optional<Mode> modeFromRawValue(std::string_view rawValue);

struct Input {
  Mode mode = Mode::show;
  bool enableColor = false;
  // Where the log tool writes. Encoding sends a duplicate; the decoded value is
  // a new descriptor that the service owns.
  XPCCodableWrapper<FileDescriptor> output;
  QN_CODABLE(Input, mode, enableColor, output)
};

QN_CODABLE_EMPTY_CASE(unknown)
QN_CODABLE_EMPTY_CASE(alreadyRunning)
QN_CODABLE_EMPTY_CASE(preemtivelyTerminated)
using Failure = std::variant<unknown, alreadyRunning, preemtivelyTerminated>;

// The output is the log tool's exit status.
const Descriptor<Input, std::int32_t, Failure>& descriptor();
}  // namespace XPCMethod::StartLog

namespace XPCMethod::StopLog {
const Descriptor<void, void, Never>& descriptor();  // one-way
}  // namespace XPCMethod::StopLog

}  // namespace quarn::qnxpc
