#pragma once
// The two errors of typed calls: a reply without the expected framing, and
// an XPC error object delivered instead of a reply. Neither has a text of its
// own; reported as platform errors they are domain "QNXPC.<type>" with the
// case's position as code.

#include <exception>
#include <string>

namespace quarn::qnxpc {

class XPCMessageError : public std::exception {
public:
  enum Code { unexpectedType = 0, missingMessagePart = 1 };

  explicit XPCMessageError(Code code);
  Code code() const { return code_; }
  static constexpr const char* domain = "QNXPC.XPCMessageError";
  const char* what() const noexcept override { return text_.c_str(); }
  std::string description() const { return text_; }
  friend bool operator==(const XPCMessageError& a, const XPCMessageError& b) { return a.code_ == b.code_; }

private:
  Code code_;
  std::string text_;
};

class XPCConnectionError : public std::exception {
public:
  enum Code {
    interruptedConnection = 0,
    invalidConnection = 1,
    imminentTermination = 2,
    unsatisfiedPeerCodeSigningRequirement = 3,
    unknown = 4,
  };

  explicit XPCConnectionError(Code code);
  Code code() const { return code_; }
  static constexpr const char* domain = "QNXPC.XPCConnectionError";
  const char* what() const noexcept override { return text_.c_str(); }
  std::string description() const { return text_; }
  friend bool operator==(const XPCConnectionError& a, const XPCConnectionError& b) { return a.code_ == b.code_; }

private:
  Code code_;
  std::string text_;
};

}  // namespace quarn::qnxpc
