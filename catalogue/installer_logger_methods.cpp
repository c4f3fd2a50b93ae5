#include "catalogue/installer_logger_methods.h"

namespace quarn::qnxpc::XPCMethod {

const Descriptor<Install::Input, void, Install::Failure>& Install::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<Input, void, Failure>("install");
  return descriptor;
}

std::optional<StartLog::Mode> StartLog::modeFromRawValue(std::string_view rawValue) {
  for (const auto& [mode, name] : codingStringValues(Mode{})) {
    if (name == rawValue) return mode;
  }
  return std::nullopt;
}

const Descriptor<StartLog::Input, std::int32_t, StartLog::Failure>& StartLog::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<Input, std::int32_t, Failure>("log/start");
  return descriptor;
}

const Descriptor<void, void, Never>& StopLog::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<void, void, Never>("log/stop");
  return descriptor;
}

}  // namespace quarn::qnxpc::XPCMethod
