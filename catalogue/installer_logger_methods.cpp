#include "catalogue/installer_logger_methods.h"

namespace quarn::qnxpc::XPCMethod {

const Descriptor<Install::Input, void, Install::Failure>& Install::descriptor() {
  static const Descriptor<Input, void, Failure> descriptor("install");
  return descriptor;
}

std::optional<StartLog::Mode> StartLog::modeFromRawValue(std::string_view rawValue) {
  for (const auto& [mode, name] : codingStringValues(Mode{})) {
    if (name == rawValue) return mode;
  }
  return std::nullopt;
}

const Descriptor<StartLog::Input, std::int32_t, StartLog::Failure>& StartLog::descriptor() {
  static const Descriptor<Input, std::int32_t, Failure> descriptor("log/start");
  return descriptor;
}

const Descriptor<void, void, Never>& StopLog::descriptor() {
  static const Descriptor<void, void, Never> descriptor("log/stop");
  return descriptor;
}

}  // namespace quarn::qnxpc::XPCMethod
