#pragma once
// Resources for volume tests: a file standing in for the daemon's virtual
// block device (the volume UUID in its first bytes), a "quarn://UUID" URL,
// and a system version set for the length of a test.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "foundation/coding/uuid.h"
#include "platform/fskit/resource.h"
#include "platform/system/system_version.h"
#include "tests/support/temporary_directory.h"

namespace quarn::fsmodule::testing {

// A resource of no kind the module takes.
class PathResource final : public fskit::FSResource {};

// The system version for as long as it lives.
class SystemVersionScope {
public:
  explicit SystemVersionScope(const char* version) {
    system::setSystemVersionForTesting(*system::parseSystemVersion(version));
  }
  ~SystemVersionScope() { system::setSystemVersionForTesting(std::nullopt); }
  SystemVersionScope(const SystemVersionScope&) = delete;
  SystemVersionScope& operator=(const SystemVersionScope&) = delete;
};

// A device file named `bsdName` holding `contents`, as a block-device
// resource reporting `blockSize`.
inline std::shared_ptr<fskit::FSBlockDeviceResource> deviceHolding(const quarn::testing::TemporaryDirectory& folder,
                                                                   const std::string& contents,
                                                                   std::uint64_t blockSize = 512,
                                                                   const std::string& bsdName = "loop7") {
  const auto path = folder.path() / bsdName;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  return std::make_shared<fskit::FSBlockDeviceResource>(path.string(), blockSize);
}

// The UUID's 16 bytes, then `padding` more.
inline std::string deviceBytes(const UUID& uuid, std::size_t padding = 4096) {
  std::string bytes(reinterpret_cast<const char*>(uuid.bytes().data()), uuid.bytes().size());
  bytes.append(padding, 'x');
  return bytes;
}

inline std::shared_ptr<fskit::FSGenericURLResource> urlFor(const std::string& host) {
  return std::make_shared<fskit::FSGenericURLResource>(fskit::FSURL("quarn://" + host));
}

}  // namespace quarn::fsmodule::testing
