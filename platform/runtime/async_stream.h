#pragma once
// AsyncStream<T>: an unbounded stream from any number of producers to one
// consumer. yield() never suspends and never drops an element while the
// stream is open; finish() (or dropping every copy of the producer end) ends
// it after the buffered elements; finish(error) makes the consumer throw
// `error` after them. next() ignores the consumer's cancellation. Two
// consumers waiting at once are a programming error.
//
//   auto [stream, producer] = AsyncStream<int>::make();
//   producer.yield(1);
//   while (auto element = co_await stream.next()) use(*element);

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/continuation.h"

namespace quarn::runtime {

namespace detail {
[[noreturn]] void streamHasTwoConsumers();
}

template <class T>
class AsyncStream {
  struct State {
    std::mutex mutex;
    std::deque<T> buffer;
    bool finished = false;
    std::exception_ptr error;
    std::optional<Continuation<std::optional<T>>> waiter;

    bool yield(T&& element) {
      std::lock_guard lock(mutex);
      if (finished) return false;
      if (waiter) {
        auto w = std::move(*waiter);
        waiter.reset();
        w.resume(std::optional<T>(std::move(element)));
      } else {
        buffer.push_back(std::move(element));
      }
      return true;
    }
    void finish(std::exception_ptr failure) {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      error = std::move(failure);
      if (waiter) {
        auto w = std::move(*waiter);
        waiter.reset();
        if (error) {
          w.resumeThrowing(error);
        } else {
          w.resume(std::nullopt);
        }
      }
    }
  };
  // Ends the stream when the last copy of the producer end goes away.
  struct ProducerLife {
    explicit ProducerLife(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~ProducerLife() { state->finish(nullptr); }
    ProducerLife(const ProducerLife&) = delete;
    ProducerLife& operator=(const ProducerLife&) = delete;
    std::shared_ptr<State> state;
  };

public:
  class Producer {
  public:
    // False when the stream was already finished (the element is dropped).
    bool yield(T element) const { return life_->state->yield(std::move(element)); }
    void finish(std::exception_ptr error = nullptr) const { life_->state->finish(std::move(error)); }
    bool isFinished() const {
      std::lock_guard lock(life_->state->mutex);
      return life_->state->finished;
    }

  private:
    friend class AsyncStream;
    explicit Producer(std::shared_ptr<ProducerLife> life) : life_(std::move(life)) {}
    std::shared_ptr<ProducerLife> life_;
  };

  static std::pair<AsyncStream, Producer> make() {
    auto state = std::make_shared<State>();
    return {AsyncStream(state), Producer(std::make_shared<ProducerLife>(state))};
  }

  // The next element, or nothing once the stream is finished and drained.
  Async<std::optional<T>> next() const { return nextOf(state_); }
  // A buffered element without waiting; nothing when none is buffered.
  std::optional<T> tryNext() const {
    std::lock_guard lock(state_->mutex);
    if (state_->buffer.empty()) return std::nullopt;
    std::optional<T> element(std::move(state_->buffer.front()));
    state_->buffer.pop_front();
    return element;
  }

private:
  explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static Async<std::optional<T>> nextOf(std::shared_ptr<State> state) {
    {
      std::lock_guard lock(state->mutex);
      if (state->waiter) detail::streamHasTwoConsumers();
      if (!state->buffer.empty()) {
        std::optional<T> element(std::move(state->buffer.front()));
        state->buffer.pop_front();
        co_return element;
      }
      if (state->finished) {
        if (state->error) std::rethrow_exception(state->error);
        co_return std::nullopt;
      }
    }
    // Named steps: GCC 12 destroys a lambda temporary of a co_await
    // expression twice, which released the state once too often.
    auto arm = [state](Continuation<std::optional<T>> c) {
      std::unique_lock lock(state->mutex);
      if (!state->buffer.empty()) {
        std::optional<T> element(std::move(state->buffer.front()));
        state->buffer.pop_front();
        c.resume(std::move(element));
      } else if (state->finished) {
        if (state->error) {
          c.resumeThrowing(state->error);
        } else {
          c.resume(std::nullopt);
        }
      } else {
        state->waiter.emplace(std::move(c));
      }
    };
    Async<std::optional<T>> waiting = waitFor(std::move(arm));
    co_return co_await std::move(waiting);
  }

  template <class Arm>
  static Async<std::optional<T>> waitFor(Arm arm) {
    co_return co_await withThrowingContinuation<std::optional<T>>(std::move(arm));
  }

  std::shared_ptr<State> state_;
};

}  // namespace quarn::runtime
