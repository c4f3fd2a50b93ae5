#include "xpc/xpc_method.h"

namespace quarn::qnxpc::XPCMethod {

const Descriptor<void, std::int64_t, Version::Failure>& Version::descriptor() {
  static const Descriptor<void, std::int64_t, Failure> descriptor("version");
  return descriptor;
}

}  // namespace quarn::qnxpc::XPCMethod
