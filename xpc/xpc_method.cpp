#include "xpc/xpc_method.h"

namespace quarn::qnxpc::XPCMethod {

const Descriptor<void, std::int64_t, Version::Failure>& Version::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<void, std::int64_t, Failure>("version");
  return descriptor;
}

}  // namespace quarn::qnxpc::XPCMethod
