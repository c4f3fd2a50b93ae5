/*
 * Checks the conversions with tables of edge cases and one sample record. The tests share no
 * state, but those for snapshot and SETATTR build their input with refresh, so a fault in refresh
 * can make them fail too. Log output is part of what is checked: a capture has to exist before the
 * call whose messages it is to hold.
 */
#include <limits>

#include <gtest/gtest.h>

#include "fsmodule/common/fuse_conversions.h"
#include "platform/log/logger.h"

using namespace quarn::fsmodule;
using namespace quarn::fskit;
using quarn::fuse::fuse_attr;
using quarn::fuse::fuse_setattr_in;
namespace fuse = quarn::fuse;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The fields set here all have different values, so a conversion that reads the wrong one gives a
// visible mismatch. The negative time values show that signs survive. rdev stays 0 until a test
// sets it.
fuse_attr sampleRecord() {
  fuse_attr record{};
  record.ino = 40;
  record.size = 1234;
  record.blocks = 3;
  record.atime = -5;
  record.atimensec = 6;
  record.mtime = 7;
  record.mtimensec = -8;
  record.ctime = 9;
  record.ctimensec = 10;
  record.crtime = 11;
  record.crtimensec = 12;
  record.mode = 0100644;
  record.nlink = 2;
  record.uid = 501;
  record.gid = 20;
  record.flags = 0x8000;
  return record;
}
}  // namespace

// The rows sit on both sides of the limit: kMax - 2 is the last inode that can be moved, and the
// two above it must give 0 and an error. Inode 1 becoming 3 shows that it cannot collide with the
// root's ID 2.
TEST(FUSEConversions, InodesToItemIdentifiers) {
  struct Case {
    std::uint64_t inode, id;
    bool logs;
  } cases[] = {
      {0, 0, false}, {1, 3, false}, {2, 4, false}, {kMax - 2, kMax, false}, {kMax - 1, 0, true}, {kMax, 0, true},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps an earlier row's message out of the count.
    quarn::log::ScopedCapture capture;
    EXPECT_EQ(FSItemIDFromInode(c.inode).rawValue, c.id) << c.inode;
    auto messages = capture->messages();
    if (c.logs) {
      // ASSERT, not EXPECT, because the next lines index the first message and record.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], "The inode " + std::to_string(c.inode) + " cannot be represented by FSKit");
      EXPECT_EQ(capture->records()[0].level, quarn::log::Level::error);
      EXPECT_EQ(capture->records()[0].category, "fsmodule");
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

// 0070644 and 0170000 have type bits that match no known type. The last row sets every bit above
// the low 16 and must still be a file, since the mask drops them.
TEST(FUSEConversions, ModesAndDirectoryEntryTypesToItemTypes) {
  struct Case {
    std::uint32_t mode, dirent;
    FSItemType type;
  } cases[] = {
      {0010644, 1, FSItemType::fifo},        {0020644, 2, FSItemType::charDevice}, {0040755, 4, FSItemType::directory},
      {0060644, 6, FSItemType::blockDevice}, {0100644, 8, FSItemType::file},       {0120777, 10, FSItemType::symlink},
      {0140755, 12, FSItemType::socket},     {0070644, 7, FSItemType::unknown},    {0000644, 0, FSItemType::unknown},
      {0170000, 14, FSItemType::unknown},    {0100644 | 0xffff0000u, 0x10008, FSItemType::file},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FSItemTypeFromMode(c.mode), c.type) << std::oct << c.mode;
    // The last row's entry type is out of range, so its expected type holds for the mode alone;
    // that entry type is checked after the loop.
    if (c.dirent <= 0xf) {
      EXPECT_EQ(FSItemTypeFromFUSE(c.dirent), c.type) << c.dirent;
    }
  }
  EXPECT_EQ(FSItemTypeFromFUSE(0x10008), FSItemType::unknown);  // not a directory-entry type
}

TEST(FUSEConversions, RefreshCopiesTheDesiredAttributes) {
  FSItemAttributes attributes;
  refresh(attributes, FSItemAttribute::all, NodeIdentifier{17, 3}, sampleRecord());
  EXPECT_EQ(attributes.type(), FSItemType::file);
  // The single mode 0100644 is split in two: type file above, and 0644 here.
  EXPECT_EQ(attributes.mode(), 0644u);
  EXPECT_EQ(attributes.linkCount(), 2u);
  EXPECT_EQ(attributes.uid(), 501u);
  EXPECT_EQ(attributes.gid(), 20u);
  EXPECT_EQ(attributes.flags(), 0x8000u);
  EXPECT_EQ(attributes.size(), 1234u);
  EXPECT_EQ(attributes.allocSize(), 3u * 512);
  // 40 + 2, from the record's inode; the node's identifier 17 plays no part unless the node is the
  // root.
  EXPECT_EQ(attributes.fileID().rawValue, 42u);
  EXPECT_EQ(attributes.accessTime().tv_sec, -5);  // times are signed
  EXPECT_EQ(attributes.accessTime().tv_nsec, 6);
  EXPECT_EQ(attributes.modifyTime().tv_nsec, -8);
  EXPECT_EQ(attributes.changeTime().tv_sec, 9);
  EXPECT_EQ(attributes.birthTime().tv_nsec, 12);
  // The record has no source for these, so even asking for all attributes must leave them invalid.
  for (auto never : {FSItemAttribute::parentID, FSItemAttribute::backupTime, FSItemAttribute::addedTime,
                     FSItemAttribute::supportsLimitedXAttrs, FSItemAttribute::inhibitKernelOffloadedIO}) {
    EXPECT_FALSE(attributes.isValid(never)) << describe(never);
  }
  // Compares the whole set, so an attribute that became valid by mistake fails here even if no
  // line above looks at it.
  EXPECT_EQ(attributes.validAttributes(), FSItemAttribute(0x43dff));
  // Only a device node carries its record's device number.
  auto record = sampleRecord();
  // The record is still a regular file, so this number must not come through.
  record.rdev = 0x10203;
  refresh(attributes, FSItemAttribute::deviceNumber, NodeIdentifier{17, 3}, record);
  EXPECT_EQ(attributes.deviceNumber(), 0u);
  // Character and block device. The object is reused, so the 0 stored just before has to be
  // overwritten.
  for (std::uint32_t type : {0020000u, 0060000u}) {
    record.mode = type | 0600;
    refresh(attributes, FSItemAttribute::deviceNumber, NodeIdentifier{17, 3}, record);
    EXPECT_EQ(attributes.deviceNumber(), 0x10203u) << type;
  }
}

// The root ignores inode 999 and gets 2, while node 1 with generation 4 is not the root and gets 1
// + 2 = 3. In the last row kMax / 512 + 1 blocks would need 2^64 bytes, so the size stops at kMax.
TEST(FUSEConversions, RefreshEdgeCases) {
  struct Case {
    const char* what;
    NodeIdentifier node;
    std::uint64_t ino, blocks;
    std::uint32_t mode;
    std::uint64_t fileID, allocSize;
    std::uint32_t expectedMode;
  } cases[] = {
      {"root keeps file ID 2", {1, 0}, 999, 1, 0040755, 2, 512, 0755},
      {"inode 1 of another node", {5, 0}, 1, 0, 0100600, 3, 0, 0600},
      {"node 1 of another generation", {1, 4}, 1, 0, 0100600, 3, 0, 0600},
      {"upper mode bits pass", {5, 0}, 7, 0, 0x12340000u | 0100644, 9, 0, 0x12340000u | 0644},
      {"block count that does not fit", {5, 0}, 7, kMax / 512 + 1, 0100644, 9, kMax, 0644},
  };
  for (const auto& c : cases) {
    // Each row replaces three fields of a fresh sample, so no row depends on the one before.
    fuse_attr record = sampleRecord();
    record.ino = c.ino;
    record.blocks = c.blocks;
    record.mode = c.mode;
    FSItemAttributes attributes;
    refresh(attributes, FSItemAttribute::all, c.node, record);
    EXPECT_EQ(attributes.fileID().rawValue, c.fileID) << c.what;
    EXPECT_EQ(attributes.allocSize(), c.allocSize) << c.what;
    EXPECT_EQ(attributes.mode(), c.expectedMode) << c.what;
  }
}

// Three situations in one object: uid is valid but not desired and stays 7 instead of 501,
// parentID is desired but has no source and stays 9, and gid is neither and stays invalid.
TEST(FUSEConversions, RefreshLeavesUndesiredAttributesAlone) {
  FSItemAttributes attributes;
  attributes.setUid(7);
  attributes.setParentID(FSItemID{9});
  refresh(attributes, FSItemAttribute::size | FSItemAttribute::parentID, NodeIdentifier{5, 0}, sampleRecord());
  EXPECT_EQ(attributes.size(), 1234u);
  EXPECT_EQ(attributes.uid(), 7u);
  EXPECT_EQ(attributes.parentID().rawValue, 9u);
  EXPECT_FALSE(attributes.isValid(FSItemAttribute::gid));
}

TEST(FUSEConversions, SnapshotHoldsOnlyWantedValidAttributes) {
  FSItemAttributes source;
  refresh(source, FSItemAttribute::all, NodeIdentifier{5, 0}, sampleRecord());
  // Set by hand, because refresh never supplies the parent.
  source.setParentID(FSItemID{2});

  // One capture covers both snapshots below, so the check that it is empty has to come before the
  // second one.
  quarn::log::ScopedCapture capture;
  auto wanted = FSItemAttribute::size | FSItemAttribute::parentID | FSItemAttribute::uid;
  auto copy = snapshot(source, wanted);
  EXPECT_EQ(copy.validAttributes(), wanted);
  EXPECT_EQ(copy.size(), 1234u);
  EXPECT_EQ(copy.parentID().rawValue, 2u);
  EXPECT_TRUE(capture->messages().empty());

  auto full = snapshot(source, FSItemAttribute::all);
  // A snapshot of everything holds what the source holds and no more; the four attributes it lacks
  // appear only as log lines, in the order in which snapshot goes through them.
  EXPECT_EQ(full.validAttributes(), source.validAttributes());
  std::vector<std::string> expected = {
      "Invalid attribute requested for snapshot: backupTime", "Invalid attribute requested for snapshot: addedTime",
      "Invalid attribute requested for snapshot: supportsLimitedXAttrs",
      "Invalid attribute requested for snapshot: inhibitKernelOffloadedIO"};
  EXPECT_EQ(capture->messages(), expected);
  EXPECT_EQ(capture->records()[0].level, quarn::log::Level::info);

  EXPECT_EQ(snapshot(source, FSItemAttribute()).validAttributes(), FSItemAttribute());
}

// A valid bit of 0 marks an attribute that SETATTR cannot carry: it must set no bit and stay
// unconsumed in the request.
TEST(FUSEConversions, SetAttributesRequestToSETATTR) {
  struct Case {
    FSItemAttribute attribute;
    std::uint32_t validBit;
  } cases[] = {
      {FSItemAttribute::uid, fuse::FATTR_UID},           {FSItemAttribute::gid, fuse::FATTR_GID},
      {FSItemAttribute::mode, fuse::FATTR_MODE},         {FSItemAttribute::flags, fuse::FATTR_FLAGS},
      {FSItemAttribute::size, fuse::FATTR_SIZE},         {FSItemAttribute::accessTime, fuse::FATTR_ATIME},
      {FSItemAttribute::modifyTime, fuse::FATTR_MTIME},  {FSItemAttribute::changeTime, fuse::FATTR_CHGTIME},
      {FSItemAttribute::birthTime, fuse::FATTR_CRTIME},  {FSItemAttribute::backupTime, fuse::FATTR_BKUPTIME},
      {FSItemAttribute::type, 0},                        {FSItemAttribute::linkCount, 0},
      {FSItemAttribute::allocSize, 0},                   {FSItemAttribute::fileID, 0},
      {FSItemAttribute::parentID, 0},                    {FSItemAttribute::addedTime, 0},
      {FSItemAttribute::supportsLimitedXAttrs, 0},       {FSItemAttribute::inhibitKernelOffloadedIO, 0},
  };
  // Every attribute in the table is made valid here, so a 0 bit in the result means toFUSE passed
  // it over, not that the value was missing.
  FSItemAttributes values;
  refresh(values, FSItemAttribute::all, NodeIdentifier{5, 0}, sampleRecord());
  values.setMode(0100755);  // file-type bits pass as given
  values.setBackupTime(timespec{13, 14});
  values.setParentID(FSItemID{4});
  values.setAddedTime(timespec{1, 1});
  values.setSupportsLimitedXAttrs(true);
  values.setInhibitKernelOffloadedIO(true);
  for (const auto& c : cases) {
    FSItemSetAttributesRequest request;
    request.copyAttribute(c.attribute, values);
    fuse_setattr_in body{};
    toFUSE(request, body);
    EXPECT_EQ(body.valid, c.validBit) << describe(c.attribute);
    EXPECT_EQ(request.consumedAttributes, c.validBit ? c.attribute : FSItemAttribute()) << describe(c.attribute);
    // The body is new but the request is the same, which shows that consumption is remembered in
    // the request.
    fuse_setattr_in again{};
    toFUSE(request, again);
    EXPECT_EQ(again.valid, 0u) << "consumed once: " << describe(c.attribute);
  }

  // With all attributes in one request, the field checks below would show one value written over
  // another.
  FSItemSetAttributesRequest all;
  for (const auto& c : cases) all.copyAttribute(c.attribute, values);
  fuse_setattr_in body{};
  toFUSE(all, body);
  // Ten bits, one for each settable attribute. As a literal it also catches a changed FATTR
  // constant.
  EXPECT_EQ(body.valid, 0xf000003fu);
  // Ties the header's constant to what toFUSE really takes; a change to one needs the same change
  // to the other.
  EXPECT_EQ(all.consumedAttributes, kSettableAttributes);
  EXPECT_EQ(body.uid, 501u);
  EXPECT_EQ(body.gid, 20u);
  EXPECT_EQ(body.mode, 0100755u);
  EXPECT_EQ(body.flags, 0x8000u);
  EXPECT_EQ(body.size, 1234u);
  EXPECT_EQ(body.atime, -5);
  EXPECT_EQ(body.atimensec, 6);
  EXPECT_EQ(body.mtime, 7);
  EXPECT_EQ(body.mtimensec, -8);
  // 9 and 10 were the sample's ctime values: refresh made them the change time, and toFUSE writes
  // that to chgtime.
  EXPECT_EQ(body.chgtime, 9);
  EXPECT_EQ(body.chgtimensec, 10);
  EXPECT_EQ(body.crtime, 11);
  EXPECT_EQ(body.crtimensec, 12);
  EXPECT_EQ(body.bkuptime, 13);
  EXPECT_EQ(body.bkuptimensec, 14);
}

TEST(FUSEConversions, SetAttributesSkipsWhatIsConsumedAndClampsNanoseconds) {
  FSItemSetAttributesRequest request;
  request.setSize(5);
  request.setUid(6);
  request.setModifyTime(timespec{1, 5'000'000'000L});  // not normalised
  request.consumedAttributes.insert(FSItemAttribute::uid);  // applied elsewhere first
  fuse_setattr_in body{};
  toFUSE(request, body);
  // The uid bit is missing although the request holds a valid uid, because it was already
  // consumed; its field keeps the caller's zero.
  EXPECT_EQ(body.valid, fuse::FATTR_SIZE | fuse::FATTR_MTIME);
  EXPECT_EQ(body.uid, 0u);
  // 5000000000 is above the 32-bit maximum 2147483647, so it is cut to that and no seconds are
  // carried over.
  EXPECT_EQ(body.mtimensec, std::numeric_limits<std::int32_t>::max());
}
