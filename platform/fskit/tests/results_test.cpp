/*
 * Checks that `make` fills the fields in order, and that the failure switch and the wanted mask
 * belong to one result class at a time.
 */
#include <gtest/gtest.h>

#include "platform/fskit/results.h"

using namespace quarn::fskit;

TEST(FSKitResults, MakeCarriesFieldsAndCanAnswerNone) {
  auto name = FSFileName::withString("a");
  FSItemAttributes attributes;
  attributes.setSize(3);
  auto lookup = FSLookupItemResult::make(nullptr, name, attributes);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->itemName, name);
  EXPECT_EQ(lookup->itemAttributes.size(), 3u);

  FSCheckAccessResult::setInitializerFailsForTesting(true);
  EXPECT_EQ(FSCheckAccessResult::make(true), nullptr);
  EXPECT_TRUE(FSOpenItemResult::make(2));  // per class
  // The switch is static and outlives the test, so it must be reset. The checks before it use
  // `EXPECT`, which carries on after a failure and still gets here.
  FSCheckAccessResult::setInitializerFailsForTesting(false);
  EXPECT_TRUE(FSCheckAccessResult::make(true)->accessAllowed);
}

TEST(FSKitResults, RequestedAttributesArePerClass) {
  FSReadFileResult::setRequestedAttributes(FSItemAttribute::size | FSItemAttribute::modifyTime);
  EXPECT_EQ(FSReadFileResult::requestedAttributes().wantedAttributes,
            FSItemAttribute::size | FSItemAttribute::modifyTime);
  EXPECT_TRUE(FSWriteFileResult::requestedAttributes().wantedAttributes.isEmpty());
  // Empties the static mask again for later tests in the same process.
  FSReadFileResult::setRequestedAttributes(FSItemAttribute());
}
