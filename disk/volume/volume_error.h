#pragma once
// The failure of a volume component: which call failed and why.

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace quarn::disk {

class VolumeError : public std::runtime_error {
public:
  VolumeError(std::string call, const std::string& reason)
      : std::runtime_error(fmt::format("{}: {}", call, reason)), call_(std::move(call)) {}
  const std::string& call() const { return call_; }

private:
  std::string call_;
};

}  // namespace quarn::disk
