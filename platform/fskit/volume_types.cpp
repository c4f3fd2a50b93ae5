/*
 * Renders a 16-byte identifier as upper-case hexadecimal text, two digits per byte, hyphenated
 * into groups of 4, 2, 2, 2 and 6 bytes.
 */
#include "platform/fskit/volume_types.h"

#include <fmt/format.h>

namespace quarn::fskit {

std::string uuidString(const FSUUID& u) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                     "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                     u[14], u[15]);
}

}  // namespace quarn::fskit
