/*
 * Turns a descriptor number into an XPC object and back, with a duplicate on each side; when no
 * object can be made, encoding throws with the number and the coding path.
 */
#include "xpc/xpc_codable_wrapper.h"

#include <fmt/format.h>

namespace quarn::qnxpc {

xpc::Object FileDescriptor::encodeXPC(const coding::CodingPath& codingPath) const {
  auto object = xpc::Object::fileDescriptor(rawValue);
  if (!object) {
    throw coding::EncodingError(fmt::format("FileDescriptor(rawValue: {})", rawValue), codingPath,
                                fmt::format("Failed to encode FileDescriptor (rawValue: {})", rawValue));
  }
  return object;
}

FileDescriptor FileDescriptor::fromXPC(const xpc::Object& object) { return FileDescriptor{object.duplicateFd()}; }

}  // namespace quarn::qnxpc
