#pragma once
// Volume-level values: identifiers, the probe result, capabilities,
// statistics, and the base class of a module's volume object.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fskit/file_name.h"

namespace quarn::fskit {

using FSUUID = std::array<std::uint8_t, 16>;
// Upper-case canonical text: "00000000-0000-0000-0051-7561726E4653".
std::string uuidString(const FSUUID& uuid);

struct FSVolumeIdentifier {
  FSUUID uuid{};
  friend bool operator==(const FSVolumeIdentifier&, const FSVolumeIdentifier&) = default;
};

struct FSContainerIdentifier {
  FSUUID uuid{};
  friend bool operator==(const FSContainerIdentifier&, const FSContainerIdentifier&) = default;
};

enum class FSContainerStatus { notReady, ready, active, blocked };

struct FSProbeResult {
  enum class Result { notRecognized, usable };
  Result result = Result::notRecognized;
  std::optional<std::string> name;
  std::optional<FSContainerIdentifier> containerID;

  static FSProbeResult usableProbeResult(std::string name, FSContainerIdentifier containerID) {
    return {Result::usable, std::move(name), containerID};
  }
  static FSProbeResult notRecognizedProbeResult() { return {}; }
};

// What a volume supports. Everything starts false / case-sensitive; the
// module sets what it offers.
struct FSVolumeSupportedCapabilities {
  enum class CaseFormat : std::int64_t { sensitive = 0, insensitive = 1, insensitiveCasePreserving = 2 };

  bool supportsPersistentObjectIDs = false;
  bool supportsSymbolicLinks = false;
  bool supportsHardLinks = false;
  bool supportsJournal = false;
  bool supportsActiveJournal = false;
  bool doesNotSupportRootTimes = false;
  bool supportsSparseFiles = false;
  bool supportsZeroRuns = false;
  bool supportsFastStatFS = false;
  bool supports2TBFiles = false;
  bool supportsOpenDenyModes = false;
  bool supportsHiddenFiles = false;
  bool doesNotSupportVolumeSizes = false;
  bool supports64BitObjectIDs = false;
  bool supportsDocumentID = false;
  bool doesNotSupportImmutableFiles = false;
  bool doesNotSupportSettingFilePermissions = false;
  bool supportsSharedSpace = false;
  bool supportsVolumeGroups = false;
  CaseFormat caseFormat = CaseFormat::sensitive;
};

// Volume statistics, made with the file-system type name.
class FSStatFSResult {
public:
  explicit FSStatFSResult(std::string fileSystemTypeName) : fileSystemTypeName_(std::move(fileSystemTypeName)) {}
  const std::string& fileSystemTypeName() const { return fileSystemTypeName_; }

  std::int64_t fileSystemSubType = 0;
  std::uint64_t blockSize = 0;
  std::uint64_t ioSize = 0;
  std::uint64_t totalBlocks = 0;
  std::uint64_t availableBlocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t usedBlocks = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t freeFiles = 0;

private:
  std::string fileSystemTypeName_;
};

// The base of a module's volume object: the identity the host registers it
// under. The operations come from the generation's volume interfaces.
class FSVolume {
public:
  FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
      : volumeID_(volumeID), name_(std::move(volumeName)) {}
  FSVolume(const FSVolume&) = delete;
  FSVolume& operator=(const FSVolume&) = delete;
  virtual ~FSVolume() = default;

  const FSVolumeIdentifier& volumeID() const { return volumeID_; }
  const FSFileName& name() const { return name_; }

private:
  FSVolumeIdentifier volumeID_;
  FSFileName name_;
};

}  // namespace quarn::fskit
