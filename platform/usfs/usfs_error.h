#pragma once
// The error of the user-file-system framework: the call that failed (a
// system call, a library call or a check of ours), what it was about, and
// the POSIX error number (host value).

#include <stdexcept>
#include <string>

namespace quarn::usfs {

class UsfsError : public std::runtime_error {
public:
  UsfsError(std::string call, std::string subject, int error);

  const std::string& call() const { return call_; }
  int error() const { return error_; }

private:
  std::string call_;
  int error_;
};

}  // namespace quarn::usfs
