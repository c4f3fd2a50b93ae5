#include "platform/fskit/host/item_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace quarn::fskit::host {
namespace {

struct PlainItem final : FSItem {};

// A table whose reclaims finish when the test says so.
class ItemTableTest : public ::testing::Test {
protected:
  ItemTable table_{[this](FSItemRef item, std::function<void()> finished) {
    reclaimed_.push_back(item);
    finishers_.push_back(std::move(finished));
  }};
  std::vector<FSItemRef> reclaimed_;
  std::vector<std::function<void()>> finishers_;

  void finishReclaims() {
    auto finishers = std::move(finishers_);
    for (auto& finish : finishers) finish();
  }
};

TEST_F(ItemTableTest, OneNodePerItemAndOneReclaimWhenTheKernelForgetsTheLastLookup) {
  table_.setRoot(std::make_shared<PlainItem>());
  FSItemRef item = std::make_shared<PlainItem>();
  const auto first = table_.adopt(item, [] { FAIL(); });
  const auto second = table_.adopt(item, [] { FAIL(); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, kRootNode);
  EXPECT_EQ(table_.lookupCounts().at(*first), 2u);

  table_.forget(*first, 1);
  EXPECT_TRUE(reclaimed_.empty());
  table_.forget(*first, 1);
  ASSERT_EQ(reclaimed_.size(), 1u);
  EXPECT_EQ(reclaimed_[0], item);
  EXPECT_EQ(table_.item(*first), nullptr);
  // A forget of more than the kernel held, or of a gone node, does nothing.
  table_.forget(*first, 5);
  table_.forget(kRootNode, 1);
  EXPECT_EQ(reclaimed_.size(), 1u);
  EXPECT_NE(table_.root(), nullptr);
}

TEST_F(ItemTableTest, AHostHoldKeepsAnItemTheKernelForgotUntilItIsDropped) {
  FSItemRef item = std::make_shared<PlainItem>();
  auto node = table_.adopt(item, [] {});
  auto pin = table_.pin(item, [] {});
  ASSERT_TRUE(node && pin);
  table_.forget(*node, 1);
  EXPECT_TRUE(reclaimed_.empty());
  pin->release();
  EXPECT_EQ(reclaimed_.size(), 1u);
}

TEST_F(ItemTableTest, AnItemAnAnswerCarriesAfterItsReclaimBeganIsRefusedAndAskedForAgainOnceItEnded) {
  FSItemRef item = std::make_shared<PlainItem>();
  auto node = table_.adopt(item, [] {});
  table_.forget(*node, 1);
  ASSERT_EQ(reclaimed_.size(), 1u);

  int retries = 0;
  EXPECT_FALSE(table_.adopt(item, [&] { ++retries; }));
  EXPECT_FALSE(table_.pin(item, [&] { ++retries; }));
  EXPECT_EQ(retries, 0);  // not while the reclaim is under way
  finishReclaims();
  EXPECT_EQ(retries, 2);
  // Once the reclaim is over, a late answer is asked for again at once.
  EXPECT_FALSE(table_.adopt(item, [&] { ++retries; }));
  EXPECT_EQ(retries, 3);
  EXPECT_TRUE(table_.lookupCounts().empty());
  // Another item is a new node.
  auto other = table_.adopt(std::make_shared<PlainItem>(), [] {});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *node);
}

TEST_F(ItemTableTest, ForgettingEverythingReclaimsEachItemOnceAndReportsWhenAllAreBack) {
  table_.setRoot(std::make_shared<PlainItem>());
  std::vector<FSItemRef> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(std::make_shared<PlainItem>());
    table_.adopt(items.back(), [] {});
    table_.adopt(items.back(), [] {});
  }
  bool finished = false;
  table_.forgetAll([&] { finished = true; });
  EXPECT_EQ(reclaimed_.size(), 3u);
  EXPECT_FALSE(finished);
  finishReclaims();
  EXPECT_TRUE(finished);
  EXPECT_NE(table_.root(), nullptr);

  bool again = false;
  table_.forgetAll([&] { again = true; });
  EXPECT_TRUE(again);
  EXPECT_EQ(reclaimed_.size(), 3u);
}


// Each item given back costs the table a bounded number of steps, however
// many items it holds and however many reclaims are under way: at unmount
// every reclaim starts at once, and the kernel's FORGETs come in floods.
TEST(ItemTableCost, GivingItemsBackCostsStepsPerItemNotPerItemHeld) {
  for (const auto& [items, atUnmount] : {std::pair{1000, true}, std::pair{16000, true}, std::pair{1000, false},
                                          std::pair{16000, false}}) {
    std::vector<std::function<void()>> finishers;
    ItemTable table([&](FSItemRef, std::function<void()> finished) { finishers.push_back(std::move(finished)); });
    table.setRoot(std::make_shared<PlainItem>());
    std::vector<FSItemRef> held;
    std::vector<KernelNode> nodes;
    for (int i = 0; i < items; ++i) {
      held.push_back(std::make_shared<PlainItem>());
      nodes.push_back(*table.adopt(held.back(), [] {}));
    }
    if (atUnmount) {
      table.forgetAll([] {});
    } else {
      for (KernelNode node : nodes) table.forget(node, 1);
    }
    ASSERT_EQ(table.reclaimsUnderWay(), static_cast<std::size_t>(items));
    EXPECT_LE(table.deadVisited(), 4u * static_cast<std::uint64_t>(items)) << items << " items, at unmount: " << atUnmount;
    for (auto& finish : finishers) finish();
  }
}

}  // namespace
}  // namespace quarn::fskit::host
