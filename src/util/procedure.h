// A std::function that returns nothing and takes only callables that return
// nothing: a callable that returns an error value cannot be stored in one,
// where std::function<void(...)> would drop the value without a word.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace quorvel::util {

template <class... Args>
class Procedure : public std::function<void(Args...)> {
 public:
  Procedure() = default;
  Procedure(std::nullptr_t) {}  // NOLINT: implicit, as std::function's is
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Procedure> && std::is_invocable_v<F&, Args...> &&
             std::is_void_v<std::invoke_result_t<F&, Args...>>)
  Procedure(F&& f) : std::function<void(Args...)>(std::forward<F>(f)) {}  // NOLINT: implicit, as std::function's is
};

}  // namespace quorvel::util
