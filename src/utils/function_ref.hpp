// A light, non-owning reference to a callable: two words, no heap, one
// indirect call. Used for integrands and grid functions, so that callers can
// pass closures over their own data (a field line, a pitch) without any
// process-wide slot. The referenced callable must outlive the reference,
// which holds whenever the reference is a by-value parameter of a call.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace vorn {

template <class Signature>
class function_ref;

template <class R, class... Args>
class function_ref<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, function_ref> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, F&, Args...>)
  function_ref(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  // Plain functions are referenced through their address.
  function_ref(R (*f)(Args...)) noexcept
      : object_(reinterpret_cast<void*>(f)), call_([](void* object, Args... args) -> R {
          return reinterpret_cast<R (*)(Args...)>(object)(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace vorn
