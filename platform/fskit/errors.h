#pragma once
// Errors that cross between a module and the host: the host's own domain
// with its codes, and POSIX errors in the host's POSIX domain.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace quarn::fskit {

inline constexpr std::string_view FSKitErrorDomain = "FSKitErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Codes of FSKitErrorDomain.
enum class FSErrorCode : std::int64_t {
  resourceUnrecognized = 4501,
  invalidDirectoryCookie = 4506,
};

// An error object: a domain, a code and a (possibly empty) user-info table.
class FSError : public std::exception {
public:
  FSError(std::string_view domain, std::int64_t code, std::map<std::string, std::string> userInfo = {});
  FSError(FSErrorCode code) : FSError(FSKitErrorDomain, static_cast<std::int64_t>(code)) {}  // NOLINT

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

  bool isPOSIX(int errnoValue) const { return domain_ == NSPOSIXErrorDomain && code_ == errnoValue; }
  bool is(FSErrorCode code) const {
    return domain_ == FSKitErrorDomain && code_ == static_cast<std::int64_t>(code);
  }

  // "The operation couldn't be completed. (<domain> error <code>.)"
  const char* what() const noexcept override { return description_.c_str(); }

private:
  std::string domain_;
  std::int64_t code_;
  std::map<std::string, std::string> userInfo_;
  std::string description_;
};

// The host's error object for an errno value.
FSError fs_errorForPOSIXError(int errnoValue);

}  // namespace quarn::fskit
