// The volume UUID read back from the resource: the first bytes of the
// virtual block device, or the host of a "quarn://" URL; anything else makes
// the volume fail with EINVAL.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/volume_test_support.h"
#include "fsmodule/volume/volume.h"
#include "fsmodule/volume/volume_uuid.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;

const UUID kVolume = *UUID::parse("6F1C2A4E-0B3D-4C5E-8F70-91A2B3C4D5E6");

// EINVAL from making the volume, or its UUID.
std::optional<UUID> madeWith(std::shared_ptr<fskit::FSResource> resource, const BuildIdentity& build) {
  try {
    return Volume::make(std::move(resource), build)->identifier;
  } catch (const system::Errno& error) {
    EXPECT_EQ(error.value(), EINVAL);
    return std::nullopt;
  }
}

TEST(VolumeUUID, IsReadFromTheDevicesFirstBytesWhateverItsBlockSize) {
  struct Case {
    std::uint64_t blockSize;
    std::size_t deviceLength;  // bytes the device holds
    bool found;
  };
  const std::vector<Case> cases = {
      {512, 512, true},
      {4096, 4096, true},
      {4096, 4095, false},  // the block cannot be read whole
      {8, 16, true},        // raised to the 16 bytes of a UUID
      {0, 16, true},
      {8, 10, false},       // the second read delivers nothing
      {2048, 2048, true},   // above the stack buffer
      {512, 0, false},      // nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.blockSize << ", device " << c.deviceLength);
    quarn::testing::TemporaryDirectory folder("volume-uuid");
    auto bytes = deviceBytes(kVolume, 8192).substr(0, c.deviceLength);
    auto device = deviceHolding(folder, bytes, c.blockSize);
    EXPECT_EQ(madeWith(device, kQuarnLocalBuild), c.found ? std::optional(kVolume) : std::nullopt);
  }
}

TEST(VolumeUUID, IsTheHostOfAURLForTheBuildsThatTakeURLsOnThisSystem) {
  struct Case {
    const char* version;
    const BuildIdentity* build;
    std::string url;
    bool found;
  };
  const std::string upper = kVolume.uuidString();
  std::string lower = upper;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"27.0", &kQuarnLocalBuild, "quarn://" + upper, true},
      {"26.0", &kQuarnLocalBuild, "quarn://" + lower, true},
      {"15.4", &kQuarnLocalBuild, "quarn://" + upper, false},  // no URL resources before 26.0
      {"15.4", &kQuarnBuild, "quarn://" + upper, true},        // this build takes them always
      {"27.0", &kQuarnBuild, "quarn://" + upper + "/path", true},
      {"27.0", &kQuarnBuild, "quarn://not-a-uuid", false},
      {"27.0", &kQuarnBuild, "quarn://" + upper + "0", false},
      {"27.0", &kQuarnBuild, "quarn:///" + upper, false},  // no host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::string(c.build->bundleIdentifier) + " " + c.url);
    SystemVersionScope version(c.version);
    auto resource = std::make_shared<fskit::FSGenericURLResource>(fskit::FSURL(c.url));
    EXPECT_EQ(madeWith(resource, *c.build), c.found ? std::optional(kVolume) : std::nullopt);
  }
}

TEST(VolumeUUID, NoOtherResourceYieldsOne) {
  EXPECT_EQ(madeWith(std::make_shared<PathResource>(), kQuarnBuild), std::nullopt);
  EXPECT_EQ(madeWith(nullptr, kQuarnBuild), std::nullopt);
}

TEST(VolumeUUID, ANewVolumeStartsWithThePlaceholderStatisticsAndEveryFeatureOff) {
  quarn::testing::TemporaryDirectory folder("volume-new");
  auto volume = Volume::make(deviceHolding(folder, deviceBytes(kVolume)), kQuarnLocalBuild);
  auto statistics = volume->cachedVolumeStatistics.withLock([](auto& cached) { return cached; });
  EXPECT_EQ(statistics->fileSystemTypeName(), "quarn");
  EXPECT_EQ(statistics->blockSize, 4096u);
  EXPECT_EQ(statistics->ioSize, 1048576u);
  EXPECT_EQ(statistics->totalBlocks, 268435456u);
  EXPECT_EQ(statistics->availableBlocks, 0u);
  EXPECT_EQ(statistics->freeBlocks, 0u);
  EXPECT_EQ(statistics->totalFiles, ~std::uint64_t{0});
  EXPECT_EQ(statistics->freeFiles, 0u);
  EXPECT_TRUE(volume->isVolumeRenameInhibited && volume->isExtendedAccessInhibited &&
              volume->isExclusiveRenameInhibited && volume->isPayloadBufferInhibited && volume->isReplyBufferInhibited);
  EXPECT_EQ(volume->supportedVolumeCapabilities.caseFormat,
            fskit::FSVolumeSupportedCapabilities::CaseFormat::sensitive);
  EXPECT_EQ(volume->channel(), nullptr);
  EXPECT_EQ(volume->maximumFileSizeInBits, 65);
  EXPECT_EQ(volume->ioSize, 1 << 20);
}

}  // namespace
}  // namespace quarn::fsmodule
