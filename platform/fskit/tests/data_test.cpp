/*
 * Checks where `FSData` keeps its bytes: `copying` places long contents in memory the
 * shared-memory registry can find, and copies of an `FSData` share one buffer.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/fskit/data.h"
#include "platform/fskit/volume_handlers.h"
#include "platform/fskit/volume_operations.h"

using namespace quarn::fskit;

TEST(FSData, LargeCopiesLandInShareableMemoryAndSmallOnesDoNot) {
  const std::size_t threshold = quarn::memory::sharedMemoryThreshold();
  struct Case {
    std::size_t length;
    bool shareable;
  };
  // The limit is inclusive: `threshold - 1` stays out of shareable memory and `threshold` itself
  // goes in.
  for (Case c : {Case{0, false}, Case{1, false}, Case{threshold - 1, false}, Case{threshold, true},
                 Case{threshold * 3 + 5, true}}) {
    std::string bytes(c.length, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    FSData data = FSData::copying(bytes);
    ASSERT_EQ(data.length(), c.length);
    EXPECT_EQ(data.view(), bytes);
    // The length test short-circuits, so the registry is not asked about an empty range.
    const bool found = c.length && quarn::memory::SharedMemoryRegistry::find(data.bytes().data(), c.length);
    EXPECT_EQ(found, c.shareable) << c.length;
  }
}

TEST(FSData, CopiesShareTheBytesAndOutliveTheOriginal) {
  FSData copy;
  {
    FSData original(std::string("contents"));
    copy = original;
    // Equal addresses prove sharing; equal contents alone would not.
    EXPECT_EQ(copy.bytes().data(), original.bytes().data());
  }
  EXPECT_EQ(copy.view(), "contents");
  EXPECT_EQ(copy, FSData(std::string("contents")));
}
