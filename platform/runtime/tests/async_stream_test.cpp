// Unbounded asynchronous streams.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

// The size check and the strictly rising values per producer together rule out lost, repeated and
// reordered elements.
TEST(AsyncStream, DeliversEveryElementOfSeveralProducersThenEnds) {
  auto [stream, producer] = AsyncStream<int>::make();
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the producer, while the original stays here to finish the stream
    // after the joins.
    producers.emplace_back([producer = producer, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(producer.yield(p * kPerProducer + i));
    });
  }
  auto consumer = spawn([stream = stream]() -> Async<std::vector<int>> {
    std::vector<int> seen;
    while (auto element = co_await stream.next()) seen.push_back(*element);
    co_return seen;
  });
  for (auto& t : producers) t.join();
  producer.finish();
  // A yield after finish reports false, and the size check below would also notice a stray -1.
  EXPECT_FALSE(producer.yield(-1));
  auto seen = blockingWait(consumer.value());
  ASSERT_EQ(seen.size(), 4u * kPerProducer);
  // Each producer's elements arrive in its order.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    // Recovers the producer from the value: 12345 / 5000 is 2, its element 2345. Starting last at
    // -1 lets element 0 pass.
    int p = v / kPerProducer;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

// Nothing calls finish here: destroying the only producer must end the stream, or the consumer's
// loop would never stop.
TEST(AsyncStream, DroppingEveryProducerFinishesAfterTheBufferedElements) {
  auto [stream, producer] = AsyncStream<std::string>::make();
  producer.yield("a");
  producer.yield("b");
  { auto gone = std::move(producer); }
  auto all = blockingWait([stream = stream]() -> Async<std::string> {
    std::string joined;
    while (auto element = co_await stream.next()) joined += *element;
    co_return joined;
  });
  EXPECT_EQ(all, "ab");
}

TEST(AsyncStream, FinishWithAnErrorThrowsItAfterTheBufferedElements) {
  auto [stream, producer] = AsyncStream<int>::make();
  producer.yield(1);
  producer.finish(std::make_exception_ptr(std::runtime_error("source broke")));
  blockingWait([stream = stream]() -> Async<void> {
    EXPECT_EQ(*co_await stream.next(), 1);
    EXPECT_THROW(co_await stream.next(), std::runtime_error);
  });
}
