/*
 * Builds each error's text once, at construction, from its domain and code: invalidConnection
 * gives "(QNXPC.XPCConnectionError error 1.)", and what() points into that stored string.
 */
#include "xpc/xpc_errors.h"

#include <fmt/format.h>

namespace quarn::qnxpc {

namespace {
std::string errorText(const char* domain, int code) {
  return fmt::format("The operation could not be completed. ({} error {}.)", domain, code);
}
}  // namespace

XPCMessageError::XPCMessageError(Code code) : code_(code), text_(errorText(domain, code)) {}
XPCConnectionError::XPCConnectionError(Code code) : code_(code), text_(errorText(domain, code)) {}

}  // namespace quarn::qnxpc
