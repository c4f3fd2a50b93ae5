#pragma once
// Task-local values: a value bound for the extent of a body, seen by the body
// and by every task it starts with inheritance (spawn, spawnImmediate, group
// children), never by detached tasks. Outside tasks the binding belongs to the
// calling thread.
//
//   inline const TaskLocal<std::string> requestName{"none"};
//   co_await requestName.withValue("mount", doWork());
//   requestName.get();

#include <memory>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/task.h"

namespace quarn::runtime {

template <class T>
class TaskLocal {
public:
  explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The innermost bound value, or the default.
  T get() const {
    for (const detail::LocalBinding* b = detail::currentLocals().get(); b != nullptr; b = b->next.get()) {
      if (b->key == this) return *static_cast<const T*>(b->value.get());
    }
    return default_;
  }
  bool isBound() const {
    for (const detail::LocalBinding* b = detail::currentLocals().get(); b != nullptr; b = b->next.get()) {
      if (b->key == this) return true;
    }
    return false;
  }

  // Awaits `body` with `value` bound in the calling task.
  template <class R>
  Async<R> withValue(T value, Async<R> body) const {
    Rebind rebind(bind(std::move(value)));
    co_return co_await std::move(body);
  }
  template <AsyncFactory F>
  Async<FactoryValue<F>> withValue(T value, F body) const {
    return withValue(std::move(value), invokeOwned(std::move(body)));
  }

  // Runs a synchronous `body` with `value` bound (in the calling task, or on
  // the calling thread outside tasks).
  template <class F>
    requires std::invocable<F&> && (!AsyncFactory<F>)
  auto withValueSync(T value, F body) const {
    Rebind rebind(bind(std::move(value)));
    return body();
  }

private:
  // Installs a chain and restores the previous one on destruction (also when
  // the body throws).
  class Rebind {
  public:
    explicit Rebind(detail::LocalChain chain) : previous_(detail::currentLocals()) {
      detail::setCurrentLocals(std::move(chain));
    }
    ~Rebind() { detail::setCurrentLocals(std::move(previous_)); }
    Rebind(const Rebind&) = delete;
    Rebind& operator=(const Rebind&) = delete;

  private:
    detail::LocalChain previous_;
  };

  detail::LocalChain bind(T value) const {
    return std::make_shared<const detail::LocalBinding>(
        detail::LocalBinding{this, std::make_shared<const T>(std::move(value)), detail::currentLocals()});
  }

  T default_;
};

}  // namespace quarn::runtime
