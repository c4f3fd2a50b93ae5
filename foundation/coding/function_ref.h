#pragma once
// A non-owning reference to a callable, for callbacks that never outlive the
// call that receives them (a record writing itself into a fresh encoder).

#include <memory>
#include <type_traits>
#include <utility>

namespace quarn::coding {

template <class Signature> class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT: implicit like a plain function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<A>(a)...); }) {}

  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

private:
  void* object_;
  R (*call_)(void*, A...);
};

}  // namespace quarn::coding
