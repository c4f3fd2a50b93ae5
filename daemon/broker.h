#pragma once
// Broker: the meeting point of two parties that know only a key. An
// advertiser brings a value, a discoverer takes it; whichever comes first
// waits for the other, at most until its deadline. Per key there is at most
// one waiting party: a newer party of the same kind overrides the older one,
// which fails with `overridden`; a deadline that passes fails the waiter with
// `timeout`. Every waiter is completed exactly once, under the table's lock
// (completing only schedules the waiting task, no caller code runs there).
//
// Every entry carries a token of its own, and a timer only ever ends the entry
// it was armed for: a timer that wakes just as its entry is settled or
// replaced can never fail the newer entry stored under the same key.
//
// Waits cannot be cancelled: cancelling the waiting task does not end its
// wait; only the other party, an override or the deadline does.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "foundation/deferred_task.h"
#include "foundation/protected.h"
#include "platform/runtime/async.h"
#include "platform/runtime/continuation.h"
#include "platform/runtime/spawn.h"
#include "platform/time/clock.h"

namespace quarn::daemon {

class BrokerError : public std::runtime_error {
public:
  enum class Kind { overridden, timeout };
  explicit BrokerError(Kind kind) : std::runtime_error(kind == Kind::overridden ? "overridden" : "timeout"), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

private:
  Kind kind_;
};

template <class Key, class Value>
class Broker : public std::enable_shared_from_this<Broker<Key, Value>> {
public:
  // Timers run on `timerExecutor` (the shared pool when null); tests hold
  // them on an executor of their own to order a late timer after a change.
  static std::shared_ptr<Broker> make(runtime::ExecutorRef timerExecutor = nullptr) {
    return std::shared_ptr<Broker>(new Broker(std::move(timerExecutor)));
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Returns once a discoverer has taken the value; throws BrokerError. The
  // clock must outlive the wait.
  runtime::Async<void> advertise(Value value, Key key, std::optional<time::Instant> deadline,
                                 std::optional<time::Duration> tolerance, const time::Clock& clock) {
    auto self = this->shared_from_this();
    co_await runtime::withThrowingContinuation<void>([&](runtime::Continuation<void> waiter) {
      self->states_.withLock([&](Table& table) {
        auto found = table.entries.find(key);
        if (found != table.entries.end()) {
          if (auto* discovering = std::get_if<Discovering>(&found->second.state)) {
            discovering->waiter.resume(std::move(value));
            cancelTimer(found->second);
            table.entries.erase(found);
            waiter.resume();
            return;
          }
          std::get<Advertising>(found->second.state).waiter.resumeThrowing(BrokerError(BrokerError::Kind::overridden));
          cancelTimer(found->second);
        }
        store(table, key, State(Advertising{std::move(value), waiter}), deadline, tolerance, clock);
      });
    });
  }

  // The advertised value, once an advertiser brings it; throws BrokerError.
  runtime::Async<Value> discover(Key key, std::optional<time::Instant> deadline, std::optional<time::Duration> tolerance,
                                 const time::Clock& clock) {
    auto self = this->shared_from_this();
    Value taken = co_await runtime::withThrowingContinuation<Value>([&](runtime::Continuation<Value> waiter) {
      self->states_.withLock([&](Table& table) {
        auto found = table.entries.find(key);
        if (found != table.entries.end()) {
          if (auto* advertising = std::get_if<Advertising>(&found->second.state)) {
            Value value = std::move(advertising->value);
            advertising->waiter.resume();
            cancelTimer(found->second);
            table.entries.erase(found);
            waiter.resume(std::move(value));
            return;
          }
          std::get<Discovering>(found->second.state).waiter.resumeThrowing(BrokerError(BrokerError::Kind::overridden));
          cancelTimer(found->second);
        }
        store(table, key, State(Discovering{waiter}), deadline, tolerance, clock);
      });
    });
    co_return taken;
  }

  // Keys with a waiting party.
  std::size_t waitingCount() {
    return states_.withLock([](Table& table) { return table.entries.size(); });
  }

private:
  struct Advertising {
    Value value;
    runtime::Continuation<void> waiter;
  };
  struct Discovering {
    runtime::Continuation<Value> waiter;
  };
  using State = std::variant<Advertising, Discovering>;
  struct Entry {
    State state;
    std::uint64_t token = 0;
    std::optional<runtime::TaskHandle<void>> timer;
  };
  struct Table {
    std::map<Key, Entry> entries;
    std::uint64_t nextToken = 1;
  };

  explicit Broker(runtime::ExecutorRef timerExecutor) : timerExecutor_(std::move(timerExecutor)) {}

  static void cancelTimer(Entry& entry) {
    if (entry.timer) entry.timer->cancel();
  }

  void store(Table& table, const Key& key, State state, std::optional<time::Instant> deadline,
             std::optional<time::Duration> tolerance, const time::Clock& clock) {
    const std::uint64_t token = table.nextToken++;
    Entry entry{std::move(state), token, std::nullopt};
    if (deadline) {
      std::weak_ptr<Broker> weak = this->shared_from_this();
      entry.timer = foundation::deferredTask(
          clock, *deadline, tolerance,
          [weak, key, token]() -> runtime::Async<void> {
            if (auto broker = weak.lock()) broker->expire(key, token);
            co_return;
          },
          runtime::TaskOptions(timerExecutor_));
    }
    table.entries.insert_or_assign(key, std::move(entry));
  }

  void expire(const Key& key, std::uint64_t token) {
    states_.withLock([&](Table& table) {
      auto found = table.entries.find(key);
      if (found == table.entries.end() || found->second.token != token) return;
      std::visit([](auto& state) { state.waiter.resumeThrowing(BrokerError(BrokerError::Kind::timeout)); },
                 found->second.state);
      table.entries.erase(found);
    });
  }

  runtime::ExecutorRef timerExecutor_;
  foundation::Protected<Table> states_{Table{}};
};

}  // namespace quarn::daemon
