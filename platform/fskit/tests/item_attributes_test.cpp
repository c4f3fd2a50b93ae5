/*
 * Checks the bookkeeping beside the attribute values: which ones are valid, how validity travels
 * when one attribute is copied, and which ones a set request marks as consumed.
 */
#include <gtest/gtest.h>

#include "platform/fskit/item_attributes.h"

using namespace quarn::fskit;

TEST(FSItemAttributes, SettingMarksValidAndInvalidateClears) {
  FSItemAttributes attributes;
  EXPECT_EQ(attributes.validAttributes(), FSItemAttribute());
  attributes.setSize(10);
  attributes.setParentID(FSItemID{7});
  // Validity records that a value was set, not what it is, so `false` counts too.
  attributes.setInhibitKernelOffloadedIO(false);
  EXPECT_TRUE(attributes.isValid(FSItemAttribute::size));
  EXPECT_TRUE(attributes.isValid(FSItemAttribute::parentID));
  EXPECT_TRUE(attributes.isValid(FSItemAttribute::inhibitKernelOffloadedIO));
  EXPECT_FALSE(attributes.isValid(FSItemAttribute::mode));
  // The empty set is not valid even with three attributes set; a bare subset test would answer
  // true here.
  EXPECT_FALSE(attributes.isValid(FSItemAttribute()));
  attributes.invalidateAllProperties();
  EXPECT_FALSE(attributes.isValid(FSItemAttribute::size));
}

TEST(FSItemAttributes, CopyAttributeCopiesOneValueOrItsAbsence) {
  FSItemAttributes source;
  // The negative nanoseconds are out of the usual range on purpose: the copy must keep them as
  // they are, without normalizing.
  source.setModifyTime(timespec{5, -3});
  source.setMode(0644);
  FSItemAttributes target;
  target.setUid(9);
  target.copyAttribute(FSItemAttribute::modifyTime, source);
  // Copying an absent value clears the target, so the 9 set above is no longer valid.
  target.copyAttribute(FSItemAttribute::uid, source);  // invalid in the source
  target.copyAttribute(FSItemAttribute::mode | FSItemAttribute::size, source);  // not one attribute
  EXPECT_TRUE(target.isValid(FSItemAttribute::modifyTime));
  EXPECT_EQ(target.modifyTime().tv_sec, 5);
  EXPECT_EQ(target.modifyTime().tv_nsec, -3);
  EXPECT_FALSE(target.isValid(FSItemAttribute::uid));
  EXPECT_FALSE(target.isValid(FSItemAttribute::mode));
}

TEST(FSItemSetAttributesRequest, ConsumedMarks) {
  FSItemSetAttributesRequest request;
  request.setSize(1);
  // Setting an attribute does not consume it; the mark is inserted separately.
  EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::size));
  request.consumedAttributes.insert(FSItemAttribute::size);
  EXPECT_TRUE(request.wasAttributeConsumed(FSItemAttribute::size));
  EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::mode));
}
