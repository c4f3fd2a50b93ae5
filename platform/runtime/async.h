#pragma once
// Async<T>: a lazy coroutine. Nothing runs until it is awaited (which runs it
// inside the awaiting task) or started as a task (see spawn.h).
//
// GCC 12 fault: inside a co_await expression, a lambda that captures a
// non-trivially destructible value by copy ([ptr], [s = std::string()]) or a
// brace-initialised aggregate with such a member (Record{name}) is destroyed
// twice (clang is fine). So lambdas written inside a co_await expression
// capture by reference ([&], [&state]) - they run while the awaiting frame
// waits - and values that need copies are named first:
//   auto work = withCancellationHandler([state] { ... }, body());
//   co_await std::move(work);
// Awaiters returned by functions and class types with constructors are safe.
//
// Awaiting does not use symmetric transfer: the awaiter hands the child frame
// to the slice loop of the running task (runSlice), which resumes it, and a
// finished child hands its parent back the same way. So a loop of a million
// awaits that complete synchronously keeps a flat stack at any optimisation
// level.

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn::runtime {

template <class T>
class Async;

namespace detail {

class TaskState;

// The part of a task that the calling thread is running right now: the frame
// to resume next and whether the root frame finished. Lives on the stack of
// runSlice; frames reach it through a thread-local pointer.
struct Slice {
  TaskState* task = nullptr;
  std::coroutine_handle<> next;
  bool finished = false;
};

Slice* currentSlice() noexcept;

// Runs frames of `task` on the calling thread, starting with `frame`, until
// the task waits for something outside or its root frame finishes. On a
// thread serving the global pool, a pool task that the task's end resumes
// then runs here too, as its slice.
void runSlice(TaskState* task, std::coroutine_handle<> frame);

// Hands `frame` to the slice loop as the next frame to resume.
void resumeNext(std::coroutine_handle<> frame) noexcept;
// Tells the slice loop that the root frame finished.
void finishRoot() noexcept;
// Stops the process: an Async without a coroutine (moved from, or awaited
// before) was awaited.
[[noreturn]] void awaitedWithoutCoroutine() noexcept;

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto parent = self.promise().continuation;
      if (parent) {
        resumeNext(parent);
      } else {
        finishRoot();
      }
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  void rethrowIfFailed() const {
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;

  Async<T> get_return_object() noexcept;
  template <class U>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    rethrowIfFailed();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Async<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() const { rethrowIfFailed(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
public:
  using promise_type = detail::Promise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Async() = default;
  explicit Async(Handle handle) noexcept : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  // Owns the frame from the moment the Async is awaited until the awaiting
  // expression ends. Destroying it twice is harmless: GCC 12 may do that to
  // temporaries of a co_await expression.
  class Awaiter {
  public:
    explicit Awaiter(Handle handle) noexcept : handle_(handle) {}
    Awaiter(Awaiter&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (handle_) std::exchange(handle_, {}).destroy();
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> parent) noexcept {
      if (!handle_) detail::awaitedWithoutCoroutine();
      handle_.promise().continuation = parent;
      detail::resumeNext(handle_);
    }
    T await_resume() { return handle_.promise().take(); }

  private:
    Handle handle_;
  };
  // Runs the coroutine in the awaiting task. Awaiting takes the coroutine out
  // of the Async, so only an rvalue can be awaited: co_await std::move(work).
  Awaiter operator co_await() && noexcept { return Awaiter(std::exchange(handle_, {})); }

  // For the runtime: takes ownership of the frame.
  Handle release() noexcept { return std::exchange(handle_, {}); }

private:
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {
template <class T>
Async<T> Promise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Async<void> Promise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <class>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {
  using value_type = T;
};
}  // namespace detail

// Callables that produce an Async, such as coroutine lambdas.
template <class F>
concept AsyncFactory = std::invocable<F&> && detail::IsAsync<std::invoke_result_t<F&>>::value;

template <AsyncFactory F>
using FactoryValue = typename detail::IsAsync<std::invoke_result_t<F&>>::value_type;

// Keeps a callable (and its captures) alive in a coroutine frame while the
// coroutine it makes runs: a coroutine lambda's captures live in the lambda
// object, not in its frame.
template <AsyncFactory F>
Async<FactoryValue<F>> invokeOwned(F factory) {
  co_return co_await factory();
}

}  // namespace quarn::runtime
