// The cost of one locking pass of the ordered item locks (conversion, mode
// table, sort, task-local lock state, release) against taking and releasing
// the same reader/writer locks directly. Run both and compare: the ratio is
// withLocks / raw for the same number of items.

#include <benchmark/benchmark.h>

#include "fsmodule/item/item_store.h"
#include "platform/runtime/main.h"

using namespace quarn::fsmodule;
using quarn::runtime::Async;
using C = Item::LockStateConstraint;
using Mode = Item::LockModeValue;

namespace {

constexpr int kPassesPerIteration = 1000;

std::vector<ItemRef> makeItems(Item::Store& store, int count) {
  std::vector<ItemRef> items;
  for (int i = count; i > 0; --i) {
    items.push_back(store.get({std::uint64_t(i) + 1, 0}, quarn::fskit::FSItemType::file, [](ItemRef&) {}).item);
  }
  return items;  // descending node order, as an operation might name them
}

Async<void> rawPasses(const std::vector<ItemRef>& items) {
  for (int pass = 0; pass < kPassesPerIteration; ++pass) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) co_await (*it)->lock().lock(Mode::writing);
    for (const auto& item : items) item->lock().unlock();
  }
}

Async<void> withLocksPasses(const std::vector<ItemRef>& items) {
  for (int pass = 0; pass < kPassesPerIteration; ++pass) {
    std::vector<C> constraints;
    for (const auto& item : items) constraints.push_back(C::writing(item));
    co_await Item::withLocks(std::move(constraints), []() -> Async<void> { co_return; });
  }
}

void BM_RawItemLocks(benchmark::State& state) {
  Item::Store store;
  auto items = makeItems(store, static_cast<int>(state.range(0)));
  for (auto _ : state) quarn::runtime::blockingWait(rawPasses(items));
  state.SetItemsProcessed(state.iterations() * kPassesPerIteration);
}

void BM_WithLocks(benchmark::State& state) {
  Item::Store store;
  auto items = makeItems(store, static_cast<int>(state.range(0)));
  for (auto _ : state) quarn::runtime::blockingWait(withLocksPasses(items));
  state.SetItemsProcessed(state.iterations() * kPassesPerIteration);
}

}  // namespace

BENCHMARK(BM_RawItemLocks)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_WithLocks)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_MAIN();
